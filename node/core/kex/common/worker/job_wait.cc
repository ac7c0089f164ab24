#include "node/core/kex/common/worker/job_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "node/core/kex/common/frame_io.h"
#include "platform/log/log.h"
#include "support/debug.h"

namespace kex_common {
namespace {

// How far past its timeout a job's CPU time may run before the worker kills
// it: the job's own monitor waits the remaining time plus 50 ms between its
// readings, so it decides well within this.
constexpr kex::Duration kCpuTimeGrace = kex::Duration::from_millis(500);
// The wait between looks at the job when SIGCHLD cannot be read from a
// descriptor.
constexpr int kFallbackPollMillis = 10;
// What one look at the pipe reads at most.
constexpr std::size_t kReadBudget = 4 * 1024 * 1024;

// SIGCHLD blocked on the calling thread and readable from a descriptor, while
// the owner lives; the thread's mask is restored after. A child that ended
// before the block is still found: every look at the children starts with a
// wait that does not block.
class ChildSignals {
 public:
  ChildSignals() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &previous_);
    fd_.reset(::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  ~ChildSignals() {
    fd_.reset();
    // A SIGCHLD still pending is dropped by its default disposition when the
    // mask is restored.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  int fd() const { return fd_.get(); }
  void drain() const {
    signalfd_siginfo info;
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }

 private:
  sigset_t previous_;
  kex::UniqueFd fd_;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Every child: a traced thread of the job must be reaped before the job is.
  for (;;) {
    pid_t got = ::waitpid(-1, nullptr, __WALL);
    if (got == pid || (got < 0 && errno != EINTR)) return;
  }
}

// The CPU time of a running process, all its threads, or nullopt when the
// clock cannot be read.
std::optional<kex::Duration> process_cpu_time(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return std::nullopt;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return kex::Duration::from_chrono(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// What the job's processes have told the wait so far.
struct JobWatch {
  pid_t job_pid;
  kex::Duration timeout;
  std::optional<int> status;  // the first status that counts, see JobExit
  bool ended = false;         // the job itself has been reaped
  std::optional<int> wait_errno;
  bool killed = false;

  void kill_job() {
    if (!killed) ::kill(job_pid, SIGKILL);
    killed = true;
  }

  // Reaps whatever has changed, without blocking. A stop of the job or of one
  // of its threads ends the job: nothing would ever wake it.
  void look_at_children() {
    for (;;) {
      int st = 0;
      pid_t pid = ::waitpid(-1, &st, WNOHANG | WUNTRACED | __WALL);
      if (pid == 0) return;
      if (pid < 0) {
        if (errno == EINTR) continue;
        if (!ended) wait_errno = errno;
        ended = true;
        return;
      }
      if (WIFSTOPPED(st)) {
        if (!status) status = st;
        kill_job();
        continue;
      }
      if (pid != job_pid) continue;  // a traced thread of the job, gone
      if (!status) status = st;
      ended = true;
      return;
    }
  }

  // Kills a job whose CPU time has run past its timeout and grace; returns
  // how long to wait before looking again (-1: no bound).
  int check_cpu_time() {
    auto used = process_cpu_time(job_pid);
    if (!used) return -1;
    const kex::Duration limit = timeout.saturating_add(kCpuTimeGrace);
    if (*used > limit) {
      kill_job();
      return -1;
    }
    // A job on one core spends CPU time no faster than wall-clock time; one
    // on several is caught at a later look.
    auto left_ms = limit.saturating_sub(*used).as_millis_saturating() + 1;
    return static_cast<int>(std::min<std::uint64_t>(left_ms, 1'000'000));
  }
};

// Reads at most `budget` bytes of what the pipe holds: into the frame until
// it is complete, then to nothing, as the pipe is read to its end. The budget
// brings the wait back to the job however fast the pipe is fed. False once
// the pipe has ended.
kex::Result<bool, kex::IoError> read_pipe(int fd, FrameReader& reader, std::size_t budget) {
  std::uint8_t rest[4096];
  while (budget > 0) {
    if (!reader.complete()) {
      const std::size_t before = reader.bytes_read();
      auto progress = KEX_TRY(reader.read_some(fd, budget));
      if (progress == FrameReader::Progress::EndOfStream) return false;
      if (progress == FrameReader::Progress::WouldBlock) return true;
      budget -= std::min(budget, reader.bytes_read() - before);
      continue;
    }
    ssize_t n = ::read(fd, rest, std::min(sizeof rest, budget));
    if (n > 0) {
      budget -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return kex::Err(kex::IoError::last_os_error());
  }
  return true;
}

// What the pipe holds now: once the job has ended, all that it wrote.
std::size_t pipe_bytes_held(int fd) {
  int held = 0;
  return ::ioctl(fd, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
}

// Watches the pipe and the job until the job has ended, then takes what the
// job wrote, which is all in the pipe by then, without waiting for writers
// it may have left behind. An error reading the pipe is returned with the job
// still to be killed and reaped.
kex::Result<void, kex::IoError> follow_job(kex::UniqueFd& pipe_read, FrameReader& reader, JobWatch& watch) {
  int flags = ::fcntl(pipe_read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe_read.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return kex::Err(kex::IoError::last_os_error());
  ChildSignals signals;
  for (;;) {
    watch.look_at_children();
    if (watch.ended) break;
    int wait_ms = watch.check_cpu_time();
    if (signals.fd() < 0) wait_ms = kFallbackPollMillis;
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {pipe_read.get(), POLLIN, 0}};
    const nfds_t count = pipe_read ? 2 : 1;
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) return kex::Err(kex::IoError::last_os_error());
    if (fds[0].revents != 0) signals.drain();
    if (count == 2 && fds[1].revents != 0) {
      bool open = KEX_TRY(read_pipe(pipe_read.get(), reader, kReadBudget));
      if (!open) pipe_read.reset();
    }
  }
  if (pipe_read) KEX_TRY(read_pipe(pipe_read.get(), reader, pipe_bytes_held(pipe_read.get())));
  return {};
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
                                                    kex::Duration timeout, const WorkerInfo& info,
                                                    std::string_view log_target,
                                                    std::string_view wait_message) {
  if (auto closed = pipe_write.close(); !closed) {
    kill_and_reap(job_pid);
    return kex::Err(JobWaitError{JobWaitError::Step::ClosingPipeWriteFd, std::move(closed).error()});
  }
  FrameReader reader;
  JobWatch watch{job_pid, timeout};
  if (auto followed = follow_job(pipe_read, reader, watch); !followed) {
    if (!watch.ended) kill_and_reap(job_pid);
    return kex::Err(JobWaitError{JobWaitError::Step::ReadingPipe, std::move(followed).error()});
  }

  JobExit exit{reader.take_body()};
  exit.waited = !watch.wait_errno.has_value();
  exit.wait_status = watch.status.value_or(0);
  exit.wait_errno = watch.wait_errno.value_or(0);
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
