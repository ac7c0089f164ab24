// One preparation request in a job process of its own: the compile work on
// the "forgeling" thread, watched by the CPU-time monitor and the memory
// tracker; exactly one reply frame on the job pipe, then exit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "node/core/kex/common/prepare_messages.h"
#include "support/unique_fd.h"

namespace kex_forgeling {

// The whole life of the job process; never returns. Exit status 0 after a
// PrepareJobResponse was written, 1 otherwise. The request is the job's own
// copy: its code is consumed.
[[noreturn]] void run_job(kex_common::KexPrepData& request, int pipe_write_fd, int pipe_read_fd,
                          int socket_fd);

// Encodes the reply, writes it as one frame (an artifact from where it lies)
// and ends the process.
[[noreturn]] void reply_from_job(int pipe_write_fd, const kex_common::JobReply& reply);

// The limit to arm for a PrecheckingMaxMemory value: values above i64::MAX
// are discarded with a warning (0, no limit).
std::int64_t prechecking_memory_limit(pid_t worker_job_pid, std::uint64_t value);

// Prevalidates and prepares the code into artifact bytes. The code is
// released as soon as it has been parsed, before the artifact is made.
kex::Result<std::vector<std::uint8_t>, kex_common::PrepareError> compile_artifact(
    std::vector<std::uint8_t> code, const kex_primitives::ExecutorParams& params);

}  // namespace kex_forgeling
