// The execution worker: its entry function and request loop. After the
// execution handshake, each request (the parameters bytes, then the timeout)
// runs in one job process; the worker process reads "artifact" first, waits
// for the job, checks its CPU time and answers the node with one frame.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "node/core/kex/common/worker_info.h"
#include "node/core/kex/runling/execute_job.h"
#include "node/core/kex/runling/execute_messages.h"
#include "support/io_error.h"
#include "support/unique_fd.h"

namespace kex_runling {

inline constexpr std::string_view kLogTarget = "veltrane::kex-runling";

// Runs the common driver with the Execute kind and serve_execute_requests.
[[noreturn]] void runling_entry(const std::string& socket_path, const std::string& worker_dir,
                                const std::optional<std::string>& node_version);

// The event loop: returns only the I/O error that ended it.
kex::IoError serve_execute_requests(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                                    const kex_common::SecurityStatus& status);

// The same loop with another body for the job processes, for tests of the
// worker's side of a job. A body does not return: it replies and exits.
using ExecuteJobBody = void (*)(const ExecuteJobInput& input, int pipe_write_fd, int pipe_read_fd,
                                int socket_fd);
kex::IoError serve_execute_requests_with(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                                         const kex_common::SecurityStatus& status, ExecuteJobBody job_body);

// One frame decoded as Handshake; a decode failure is an Other error
// "execute kex recv_execute_handshake: failed to decode Handshake".
kex::Result<Handshake, kex::IoError> recv_execute_handshake(const kex::UniqueFd& socket);

struct ExecuteRequest {
  std::vector<std::uint8_t> params;
  kex::Duration timeout;
};
// Two frames: the raw parameters, then a duration ("execute kex
// recv_request: failed to decode duration" when it does not decode).
kex::Result<ExecuteRequest, kex::IoError> recv_request(const kex::UniqueFd& socket);

kex::Result<void, kex::IoError> send_execute_response(const kex::UniqueFd& socket,
                                                      const ExecuteResponse& response);

// The job's reply from the body of its frame; a decode failure is an Other
// error "execute kex recv_child_response: decode error: " + display form.
kex::Result<ExecuteJobReply, kex::IoError> recv_child_response(std::span<const std::uint8_t> body);

// Waits for the job and classifies what it did. An I/O error (reading the
// pipe failed) ends the request loop.
kex::Result<ExecuteResponse, kex::IoError> wait_for_execute_job(kex::UniqueFd pipe_read,
                                                                kex::UniqueFd pipe_write,
                                                                const kex_common::WorkerInfo& info,
                                                                pid_t job_pid, const rusage& usage_before,
                                                                kex::Duration timeout);

// The native stack limit the parameters give (256 MiB by default) plus 2 MiB,
// saturating rather than wrapping.
std::size_t execute_thread_stack_size(const kex_primitives::ExecutorParams& params);

// `worker_dir` joined with "artifact".
std::string execute_artifact_path(std::string_view worker_dir);

}  // namespace kex_runling
