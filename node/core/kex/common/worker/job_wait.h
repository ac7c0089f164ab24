// The worker process's side of a job: close our write end, drain the pipe,
// reap the job and measure its CPU time. Both workers classify the result in
// their own terms.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/kex/common/worker_info.h"
#include "support/duration.h"
#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_common {

// What the worker learned of a job that has been reaped.
struct JobExit {
  std::vector<std::uint8_t> pipe_bytes;
  bool waited = false;  // waitpid succeeded; otherwise wait_errno says why
  int wait_status = 0;
  int wait_errno = 0;
  kex::Duration cpu_time;  // the children's user + system time, after minus before
};

struct JobWaitError {
  enum class Step { ClosingPipeWriteFd, ReadingPipe, GetrusageAfter };
  Step step;
  kex::IoError error;
  // The errno of a failed system call (EIO when the error has none).
  int code() const { return error.raw_os_error().value_or(5); }
};

// In this order: closes `pipe_write` (the read end sees its end only when
// every write end is closed), reads `pipe_read` to its end, waitpid, logs
// "<wait_message> {:?}" at TRACE on `log_target` with `worker_info` and
// `job_pid`, reads the children's usage again. A job whose wait ends before
// waitpid is killed and reaped, so none is left behind.
kex::Result<JobExit, JobWaitError> collect_job_exit(kex::UniqueFd pipe_read, kex::UniqueFd pipe_write,
                                                    pid_t job_pid, const rusage& usage_before,
                                                    const WorkerInfo& info, std::string_view log_target,
                                                    std::string_view wait_message);

// (user + system seconds) x 10^6 + user + system microseconds.
kex::Duration children_cpu_time(const rusage& usage);

// `Exited(0)`, `Signaled(KILL)`, `Stopped(19)`, `Continued`.
std::string wait_status_debug(int status);
// "SIGKILL".
std::string signal_name(int signal);

}  // namespace kex_common
