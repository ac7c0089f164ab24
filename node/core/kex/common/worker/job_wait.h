// The worker process's side of a job: close our write end, read the job's
// reply frame off the pipe while watching the job, reap it and measure its
// CPU time. A job that stops, is traced by the worker, leaves a writer of the
// pipe behind or spins past its CPU time is killed and reaped. A job that
// spends no CPU time and shows the worker no stop (it sleeps, or a process of
// its own traces it and holds it stopped) is waited for as long as it lasts:
// only a wall-clock limit, the node's, ends it. Both workers classify the
// result in their own terms.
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
  // The body of the job's reply frame, or why there is none: the pipe ended
  // before the frame did ("failed to fill whole buffer").
  kex::Result<std::vector<std::uint8_t>, kex::IoError> reply;
  bool waited = false;  // waitpid succeeded; otherwise wait_errno says why
  // The first status the wait saw: the job's end, or a stop of the job or of
  // one of its threads (after which the job was killed).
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
// every write end is closed); reads the reply frame (and the rest of the pipe)
// while reaping what the job's processes report, until the job has ended;
// logs "<wait_message> {:?}" at TRACE on `log_target` with `worker_info` and
// `job_pid`; reads the children's usage again.
//
// The job is killed, and reaped before the wait returns, when it or one of
// its threads stops (a stop signal, a trace event), when its CPU time passes
// `timeout` by more than the job's own monitor allows, or when the wait ends
// early on an error. Once the job has ended, what it wrote is read and the
// pipe is not waited on further: a process the job left behind may hold it.
// The worker's only children are its job's processes and their threads, so
// every child that reports is reaped.
kex::Result<JobExit, JobWaitError> collect_job_exit(kex::UniqueFd pipe_read, kex::UniqueFd pipe_write,
                                                    pid_t job_pid, const rusage& usage_before,
                                                    kex::Duration timeout, const WorkerInfo& info,
                                                    std::string_view log_target,
                                                    std::string_view wait_message);

// (user + system seconds) x 10^6 + user + system microseconds.
kex::Duration children_cpu_time(const rusage& usage);

// `Exited(0)`, `Signaled(SIGKILL)`, `Stopped(SIGSTOP)`, `Continued`.
std::string wait_status_debug(int status);
// "SIGKILL".
std::string signal_name(int signal);

}  // namespace kex_common
