// A worker-like process for kex_log_test: installs logging from KEX_LOG as a
// worker does and logs from its main thread, a span, a forked child and
// several threads, all onto standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace {

constexpr std::string_view kTarget = "probe";
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 100;

}  // namespace

int main() {
  kex::log::init_worker_logging();
  kex::log::init_worker_logging();

  KEX_INFO(kTarget, "hello", {"a", "1"});
  KEX_DEBUG("probe::inner", "inner detail");
  KEX_TRACE(kTarget, "never shown");
  {
    const kex::log::Span span = KEX_SPAN(kex::log::Level::Info, kTarget, "outer", {"k", "v"});
    KEX_WARN(kTarget, "inside");
  }

  const pid_t child = ::fork();
  if (child == 0) {
    KEX_ERROR(kTarget, "from child");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string name = std::to_string(t);
      for (int i = 0; i < kLinesPerThread; ++i) KEX_INFO(kTarget, "thread line", {"t", name});
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}
