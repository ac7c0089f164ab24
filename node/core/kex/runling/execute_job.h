// One execution request in a job process of its own: validate_block runs on
// the "execute thread" while the "cpu time monitor thread" watches the
// process's CPU time; exactly one reply frame on the job pipe, then exit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "node/core/kex/primitives/executor_params.h"
#include "node/core/kex/runling/execute_messages.h"
#include "platform/engine/artifact_file.h"
#include "support/duration.h"

namespace kex_runling {

struct ExecuteJobInput {
  const kex::engine::ArtifactFile* artifact;
  const kex_primitives::ExecutorParams* executor_params;
  std::span<const std::uint8_t> params;
  kex::Duration timeout;
  std::size_t execute_thread_stack_size;
};

// The whole life of the job process; never returns. Exit status 0 after an
// Ok reply (a result or an invalid candidate), 1 otherwise.
[[noreturn]] void run_execute_job(const ExecuteJobInput& input, int pipe_write_fd, int pipe_read_fd,
                                  int socket_fd);

// Encodes the reply, writes it as one frame and ends the process.
[[noreturn]] void reply_from_execute_job(int pipe_write_fd, const ExecuteJobReply& reply);

// The execute thread's work: run_artifact, then the output decoded as a
// ValidationResult (trailing bytes ignored).
ExecuteJobResponse validate_in_job(const kex::engine::ArtifactFile& artifact,
                                   const kex_primitives::ExecutorParams& params,
                                   std::span<const std::uint8_t> validation_params);

// "<context>: <error>", or the context alone for an empty error.
ExecuteJobResponse invalid_candidate_text(std::string_view context, std::string_view error);

}  // namespace kex_runling
