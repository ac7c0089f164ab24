#include "node/core/kex/common/worker/job_wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/log/log.h"
#include "support/debug.h"

namespace kex_common {
namespace {

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

kex::Duration children_cpu_time(const rusage& u) {
  auto secs = static_cast<std::uint64_t>(u.ru_utime.tv_sec) + static_cast<std::uint64_t>(u.ru_stime.tv_sec);
  auto micros =
      static_cast<std::uint64_t>(u.ru_utime.tv_usec) + static_cast<std::uint64_t>(u.ru_stime.tv_usec);
  return kex::Duration::from_micros(secs * 1'000'000 + micros);
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

std::string wait_status_debug(int status) {
  if (WIFEXITED(status)) return kex::debug_tuple("Exited", {std::to_string(WEXITSTATUS(status))});
  if (WIFSIGNALED(status)) return kex::debug_tuple("Signaled", {signal_name(WTERMSIG(status))});
  if (WIFSTOPPED(status)) return kex::debug_tuple("Stopped", {signal_name(WSTOPSIG(status))});
  if (WIFCONTINUED(status)) return "Continued";
  return kex::debug_tuple("Unknown", {std::to_string(status)});
}

kex::Result<JobExit, JobWaitError> collect_job_exit(kex::UniqueFd pipe_read, kex::UniqueFd pipe_write,
                                                    pid_t job_pid, const rusage& usage_before,
                                                    const WorkerInfo& info, std::string_view log_target,
                                                    std::string_view wait_message) {
  if (auto closed = pipe_write.close(); !closed) {
    kill_and_reap(job_pid);
    return kex::Err(JobWaitError{JobWaitError::Step::ClosingPipeWriteFd, std::move(closed).error()});
  }
  JobExit exit;
  // Drain the pipe before waitpid: a job blocked on a full pipe never exits.
  if (auto r = kex::read_to_end(pipe_read.get(), exit.pipe_bytes); !r) {
    kill_and_reap(job_pid);
    return kex::Err(JobWaitError{JobWaitError::Step::ReadingPipe, std::move(r).error()});
  }
  pid_t waited;
  do {
    waited = ::waitpid(job_pid, &exit.wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  exit.waited = waited >= 0;
  exit.wait_errno = exit.waited ? 0 : errno;
  KEX_TRACE(log_target,
            std::string(wait_message) + " " +
                (exit.waited ? kex::debug_tuple("Ok", {wait_status_debug(exit.wait_status)})
                             : kex::debug_tuple("Err", {std::string(kex::errno_name(exit.wait_errno))})),
            {"worker_info", info.debug()}, {"job_pid", std::to_string(job_pid)});

  rusage usage_after{};
  if (::getrusage(RUSAGE_CHILDREN, &usage_after) != 0)
    return kex::Err(JobWaitError{JobWaitError::Step::GetrusageAfter, kex::IoError::last_os_error()});
  exit.cpu_time = children_cpu_time(usage_after).saturating_sub(children_cpu_time(usage_before));
  return exit;
}

}  // namespace kex_common
