// The preparation worker: its entry function and request loop. For each
// request one job process compiles the code; the worker process waits for it,
// checks its CPU time, writes "tmp-artifact", checksums it and answers the
// node with one frame.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/common/worker_info.h"
#include "support/io_error.h"
#include "support/unique_fd.h"

namespace kex_forgeling {

inline constexpr std::string_view kLogTarget = "veltrane::kex-forgeling";

// Runs the common driver with the Prepare kind and serve_requests.
[[noreturn]] void forgeling_entry(const std::string& socket_path, const std::string& worker_dir,
                                  const std::optional<std::string>& node_version);

// The event loop: returns only the I/O error that ended it (receiving or
// decoding a request, creating the job pipe, replying to the node).
kex::IoError serve_requests(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                            const kex_common::SecurityStatus& status);

// The same loop with another body for the job processes, for tests of the
// worker's side of a job. A body does not return: it replies and exits.
using PrepareJobBody = void (*)(kex_common::KexPrepData& request, int pipe_write_fd, int pipe_read_fd,
                                int socket_fd);
kex::IoError serve_requests_with(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                                 const kex_common::SecurityStatus& status, PrepareJobBody job_body);

// One frame decoded as KexPrepData; a decode failure is an Other error
// "prepare kex recv_request: failed to decode KexPrepData: " + display form.
kex::Result<kex_common::KexPrepData, kex::IoError> recv_request(const kex::UniqueFd& socket);

kex::Result<void, kex::IoError> reply_to_host(const kex::UniqueFd& socket,
                                              const kex_common::HostReply& reply);

// The job's reply from the body of its frame, which an artifact takes over; a
// decode failure is an Other error "prepare kex recv_child_response: decode
// error: " + debug form.
kex::Result<kex_common::JobReply, kex::IoError> recv_child_response(std::vector<std::uint8_t> body);

// Waits for the job `job_pid` and turns what it did into the node's reply.
// The job is always reaped, even when the wait ends early.
kex_common::HostReply wait_for_job(kex::UniqueFd pipe_read, kex::UniqueFd pipe_write,
                                   const kex_common::WorkerInfo& info, pid_t job_pid,
                                   const std::string& tmp_artifact_path, const rusage& usage_before,
                                   kex::Duration prep_timeout);

// The lower-case hex form of the artifact's BLAKE3 hash.
std::string artifact_checksum(std::span<const std::uint8_t> artifact);

}  // namespace kex_forgeling
