// For tests of the workers' job wait: a forked stand-in for a job process
// that burns some CPU time, writes given bytes to the pipe and ends as told.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/sys/sys.h"
#include "support/unique_fd.h"

namespace kex_common::testing {

struct FakeJob {
  std::vector<std::uint8_t> pipe_bytes;  // what the job writes on the pipe
  int exit_code = 0;                     // its exit status
  int signal = 0;                        // or the signal that ends it
  std::chrono::milliseconds spin{0};     // CPU time it burns first
};

// The started job with the pipe and the children's usage from before it.
struct StartedFakeJob {
  pid_t pid;
  kex::PipeEnds pipe;
  rusage usage_before;
};

inline StartedFakeJob start_fake_job(const FakeJob& job) {
  auto pipe = kex::make_pipe();
  if (!pipe) std::abort();
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  pid_t pid = fork();
  if (pid == 0) {
    auto start = kex::sys::process_cpu_time();
    while (kex::sys::process_cpu_time() - start < job.spin) {
    }
    (void)kex::write_all(pipe->write.get(), job.pipe_bytes.data(), job.pipe_bytes.size());
    if (job.signal) raise(job.signal);
    _exit(job.exit_code);
  }
  return {pid, std::move(pipe).value(), before};
}

}  // namespace kex_common::testing
