// For tests of the workers' job wait: a forked stand-in for a job process
// that burns some CPU time, writes given bytes to the pipe and ends as told,
// or misbehaves as a job whose code has gone wrong might.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "node/core/kex/common/worker/testing/traced_thread.h"
#include "platform/sys/sys.h"
#include "support/unique_fd.h"

namespace kex_common::testing {

enum class Misbehaviour {
  None,
  StopsAfterReplying,   // SIGSTOP to itself once the bytes are written
  StopsBeforeReplying,  // SIGSTOP to itself first
  TracedThread,         // a second thread asks to be traced by the worker, then the job ends as told
  TracedThreadStops,    // that thread then stops itself, which reports to the worker as its tracer
  LeavesAWriter,        // a process it forks holds the pipe open after the job has ended
  SpinsForever,         // burns CPU time after writing, never ending by itself
};

struct FakeJob {
  std::vector<std::uint8_t> pipe_bytes;  // what the job writes on the pipe
  int exit_code = 0;                     // its exit status
  int signal = 0;                        // or the signal that ends it
  std::chrono::milliseconds spin{0};     // CPU time it burns first
  Misbehaviour misbehaviour = Misbehaviour::None;
};

// The started job with the pipe and the children's usage from before it.
struct StartedFakeJob {
  pid_t pid;
  kex::PipeEnds pipe;
  rusage usage_before;
  // For LeavesAWriter: the process left behind, which ends once `release`
  // is closed (or after two minutes).
  pid_t left_behind = -1;
  kex::UniqueFd release;
};

namespace internal {

// The reply goes out first, so that what the wait sees of the thread cannot
// come before it.
[[noreturn]] inline void trace_from_a_thread_then_end(const FakeJob& job, int pipe_fd) {
  (void)kex::write_all(pipe_fd, job.pipe_bytes.data(), job.pipe_bytes.size());
  start_traced_thread(job.misbehaviour == Misbehaviour::TracedThreadStops);
  if (job.misbehaviour == Misbehaviour::TracedThreadStops) {
    for (;;) ::pause();
  }
  ::_exit(job.exit_code);
}

}  // namespace internal

inline StartedFakeJob start_fake_job(const FakeJob& job) {
  auto pipe = kex::make_pipe();
  auto release = kex::make_pipe();
  auto told = kex::make_pipe();
  if (!pipe || !release || !told) std::abort();
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  pid_t pid = fork();
  if (pid == 0) {
    auto start = kex::sys::process_cpu_time();
    while (kex::sys::process_cpu_time() - start < job.spin) {
    }
    const int fd = pipe->write.get();
    switch (job.misbehaviour) {
      case Misbehaviour::None:
        break;
      case Misbehaviour::StopsBeforeReplying:
        ::kill(::getpid(), SIGSTOP);
        break;
      case Misbehaviour::StopsAfterReplying:
        (void)kex::write_all(fd, job.pipe_bytes.data(), job.pipe_bytes.size());
        ::kill(::getpid(), SIGSTOP);
        ::_exit(job.exit_code);
      case Misbehaviour::TracedThread:
      case Misbehaviour::TracedThreadStops:
        internal::trace_from_a_thread_then_end(job, fd);
      case Misbehaviour::LeavesAWriter: {
        pid_t left = fork();
        if (left == 0) {
          release->write.reset();
          ::alarm(120);
          char c;
          (void)!::read(release->read.get(), &c, 1);
          ::_exit(0);
        }
        (void)kex::write_all(told->write.get(), &left, sizeof left);
        break;
      }
      case Misbehaviour::SpinsForever:
        (void)kex::write_all(fd, job.pipe_bytes.data(), job.pipe_bytes.size());
        for (;;) {
        }
    }
    (void)kex::write_all(fd, job.pipe_bytes.data(), job.pipe_bytes.size());
    if (job.signal) raise(job.signal);
    _exit(job.exit_code);
  }
  StartedFakeJob started{pid, std::move(pipe).value(), before};
  release->read.reset();
  told->write.reset();
  if (job.misbehaviour == Misbehaviour::LeavesAWriter) {
    if (!kex::read_exact(told->read.get(), &started.left_behind, sizeof started.left_behind)) std::abort();
    started.release = std::move(release->write);
  }
  return started;
}

}  // namespace kex_common::testing
