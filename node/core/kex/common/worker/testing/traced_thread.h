// For tests of a worker's side of its jobs: a job process with a thread that
// its worker did not expect to trace.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kex_common::testing {

// Starts a thread that asks to be traced by the process's parent, then, when
// `then_stop`, stops itself (which reports to that parent as its tracer), and
// then waits forever. Returns once the thread has asked: whether it is traced.
inline bool start_traced_thread(bool then_stop) {
  std::atomic<int> traced{-1};
  std::thread thread([&traced, then_stop] {
    traced = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 1 : 0;
    if (then_stop) ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSTOP);
    for (;;) ::pause();
  });
  thread.detach();
  while (traced < 0) {
  }
  return traced == 1;
}

}  // namespace kex_common::testing
