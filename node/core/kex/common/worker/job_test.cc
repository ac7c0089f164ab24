/*
 * Checks how one job is run and supervised: the outcome that two threads race to decide, the CPU
 * time monitor, the cloned job process with its stack, and the wait that collects and reaps a job.
 * Checks that cannot run in the test process itself happen in a child, which leaves by _exit with
 * a code that tells what failed. The wait reaps whatever child reports, and the last test expects
 * no child to remain, so each test that starts a process must reap it.
 */
#include "node/core/kex/common/worker/job.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/job_wait.h"
#include "node/core/kex/common/worker/testing/fake_job.h"
#include "platform/sys/sys.h"
#include "support/panic.h"

namespace kex_common {
namespace {

using namespace std::chrono_literals;

TEST(ThreadOutcome, FirstDecisionWinsAndZeroWaitReturnsAtOnce) {
  auto pair = new_outcome_pair();
  EXPECT_EQ(wait_for_outcome_timeout(pair, kex::Duration{}), std::nullopt);
  notify_outcome(pair, ThreadOutcome::Finished);
  notify_outcome(pair, ThreadOutcome::TimedOut);
  EXPECT_EQ(wait_for_outcome(pair), ThreadOutcome::Finished);
  EXPECT_EQ(wait_for_outcome_timeout(pair, kex::Duration::max()), ThreadOutcome::Finished);
}

// Spins until the process has used `cpu` of CPU time since `start`.
void spin_for(std::chrono::nanoseconds start, std::chrono::nanoseconds cpu) {
  while (kex::sys::process_cpu_time() - start < cpu) {
  }
}

struct MonitorCase {
  const char* what;
  std::function<int()> body;  // the worker thread's body
  ThreadOutcome expected;
};

TEST(JobThreads, MonitorAndWorkerAgreeOnTheOutcome) {
  const kex::Duration timeout = kex::Duration::from_millis(200);
  MonitorCase cases[] = {
      {"spins past the limit",
       [] {
         for (;;) {
         }
         return 0;
       },
       ThreadOutcome::TimedOut},
      {"finishes in time", [] { return 7; }, ThreadOutcome::Finished},
      {"panics", []() -> int { kex::panic("job body broke"); }, ThreadOutcome::Finished},
  };
  for (auto& c : cases) {
    // Each case runs in a forked child: a spinning thread is given up, not joined.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Read after the fork, since a child's CPU clock starts afresh and a reading taken in the
      // parent would not belong to it.
      auto start = kex::sys::process_cpu_time();
      auto pair = new_outcome_pair();
      auto [sender, receiver] = finish_channel();
      // Both threads share the pair, and the one whose body ends first decides: the monitor brings
      // TimedOut, the worker Finished. A panic also ends the body, so it counts as Finished.
      auto monitor = spawn_named_job_thread<std::optional<kex::Duration>>(
          "cpu time monitor thread", pair, ThreadOutcome::TimedOut,
          [start, timeout, r = receiver] { return cpu_monitor_thread_body(start, timeout, r); });
      auto worker = spawn_named_job_thread<int>("job", pair, ThreadOutcome::Finished, c.body);
      // _exit keeps the child from going on with the parent's remaining tests. 10 means a thread
      // did not start, 11 a wrong outcome, 12 no elapsed time above the limit, 13 a monitor
      // without a normal result, 14 a wrong panic text, 15 a wrong return value.
      if (!monitor || !worker) _exit(10);
      ThreadOutcome outcome = wait_for_outcome(pair);
      if (outcome != c.expected) _exit(11);
      if (outcome == ThreadOutcome::TimedOut) {
        // Only the monitor can be joined; the worker still spins and ends with the process.
        auto elapsed = monitor->join();
        auto* d = std::get_if<std::optional<kex::Duration>>(&elapsed);
        _exit(d && *d && **d > timeout ? 0 : 12);
      }
      // Must come before the monitor is joined: the process is idle by now, so its CPU time might
      // never pass 200 ms and the join would not return.
      sender.send();
      auto result = worker->join();
      auto monitor_result = monitor->join();
      if (std::get_if<std::optional<kex::Duration>>(&monitor_result) == nullptr) _exit(13);
      if (auto* p = std::get_if<JobPanic>(&result)) _exit(p->text == "job body broke" ? 0 : 14);
      _exit(std::get<int>(result) == 7 ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
  }
}

// The wait asked for is the time left plus 50 ms: 1000 - 200 + 50 = 850 ms in the first case, 1000
// - 1000 + 50 = 50 ms in the second. Only a reading strictly above the timeout ends the loop, so 1
// s goes on and 1 s plus 1 ns is returned.
TEST(CpuMonitor, DecisionRuleWithAScriptedClock) {
  // Readings of elapsed CPU time, one per loop pass, and the waits asked for.
  struct Case {
    const char* what;
    std::vector<kex::Duration> readings;
    std::vector<kex::Duration> expected_waits;
    std::optional<kex::Duration> expected;
  } cases[] = {
      {"0.2 s used of 1 s waits 0.85 s",
       {kex::Duration::from_millis(200), kex::Duration::from_millis(1001)},
       {kex::Duration::from_millis(850)},
       kex::Duration::from_millis(1001)},
      {"exactly the timeout is not a timeout",
       {kex::Duration::from_secs(1), kex::Duration(1, 1)},
       {kex::Duration::from_millis(50)},
       kex::Duration(1, 1)},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    std::vector<kex::Duration> waits;
    // at() throws if the loop reads the clock more often than scripted, so a loop that fails to
    // stop ends the test rather than hanging it.
    auto r = internal::monitor_loop([&] { return c.readings.at(next++); }, kex::Duration::from_secs(1),
                                    [&](kex::Duration w) {
                                      waits.push_back(w);
                                      return false;
                                    });
    EXPECT_EQ(r, c.expected) << c.what;
    EXPECT_EQ(waits, c.expected_waits) << c.what;
  }
}

TEST(CpuMonitor, FinishEndsTheLoopAndExceedingReportsElapsed) {
  // With a generous timeout and a sender that finishes, the loop reports
  // nothing; with a timeout already exceeded it reports the elapsed time.
  FinishChannel channel;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    channel.send();
  });
  // Hardly any CPU time has been used, so the first wait would be about 5.05 s; the finish sent
  // after 20 ms has to cut it short.
  EXPECT_EQ(cpu_time_monitor_loop(kex::sys::process_cpu_time(), kex::Duration::from_secs(5), channel),
            std::nullopt);
  t.join();
  auto start = kex::sys::process_cpu_time();
  spin_for(start, 5ms);
  FinishChannel unused;
  auto elapsed = cpu_time_monitor_loop(start, kex::Duration::from_millis(1), unused);
  ASSERT_TRUE(elapsed);
  EXPECT_GT(*elapsed, kex::Duration::from_millis(1));
}

TEST(CpuMonitor, DisconnectedSenderEndsTheLoopAndOverflowPanics) {
  auto [sender, receiver] = finish_channel();
  {
    // Destroying the moved sender at the end of the block disconnects the channel without any
    // finish being sent.
    auto gone = std::move(sender);
  }
  EXPECT_EQ(cpu_time_monitor_loop(kex::sys::process_cpu_time(), kex::Duration::from_secs(5), *receiver),
            std::nullopt);
  FinishChannel channel;
  // With next to nothing used, the time left is almost the maximum, and adding the 50 ms
  // overflows; that must panic instead of wrapping to a short wait.
  EXPECT_THROW(cpu_time_monitor_loop(kex::sys::process_cpu_time(), kex::Duration::max(), channel),
               kex::Panic);
}

TEST(JobThreads, NameAndLargeStack) {
  auto pair = new_outcome_pair();
  auto t = spawn_named_job_thread<std::string>(
      "forgeling", pair, ThreadOutcome::Finished,
      [] {
        // Touch a deep frame: 200 MiB of stack would fault on the default size.
        volatile char big[200 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The values are read back, 1 + 2 = 3; anything else appends a `?` and fails the
        // comparison with the name.
        return std::string(name) + (big[0] + big[sizeof big - 1] == 3 ? "" : "?");
      },
      256 * 1024 * 1024 + 2 * 1024 * 1024);
  ASSERT_TRUE(t);
  auto r = t->join();
  EXPECT_EQ(std::get<std::string>(r), "forgeling");
  EXPECT_EQ(wait_for_outcome(pair), ThreadOutcome::Finished);
}

TEST(PanicPayload, UnknownPayload) {
  try {
    // A double carries no message, so the fixed text is expected. The function takes no argument
    // and has to look at the exception being handled, hence the call inside the handler.
    throw 3.5;
  } catch (...) {
    EXPECT_EQ(panic_payload_text(), "unknown panic payload");
  }
  EXPECT_EQ(prepare_tmp_artifact_path("/"), "/tmp-artifact");
  EXPECT_EQ(prepare_tmp_artifact_path("/w/dir"), "/w/dir/tmp-artifact");
}

TEST(CloneJobProcess, ChildRunsInNewNamespacesAndExits) {
  if (!check_can_do_secure_clone()) GTEST_SKIP() << "SKIPPED: this kernel refuses namespaced clone here";
  WorkerInfo info{static_cast<std::uint32_t>(getpid()), WorkerKind::Prepare, std::nullopt, "/"};
  // getpid is 1 only for the first process of a new pid namespace, while the parent knows the
  // child by the number that the clone returned.
  std::function<int()> body = []() -> int { _exit(getpid() == 1 ? 42 : 43); };
  auto pid = clone_job_process(info, false, body);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42) << "the job is pid 1 of its own pid namespace";
}

// The permissions of the mapping that holds `address` in /proc/self/maps
// ("rw-p"), with its start, or nullopt where nothing is mapped.
std::optional<std::pair<std::uintptr_t, std::string>> mapping_at(std::uintptr_t address) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == nullptr) return std::nullopt;
  std::optional<std::pair<std::uintptr_t, std::string>> found;
  unsigned long lo = 0, hi = 0;
  char perms[8] = {};
  char rest[4096];
  // Takes the range and permissions from a line; fgets below drops the rest, so that the next pass
  // starts on a new line.
  while (fscanf(maps, "%lx-%lx %7s", &lo, &hi, perms) == 3) {
    if (lo <= address && address < hi) found.emplace(lo, perms);
    if (fgets(rest, sizeof rest, maps) == nullptr) break;
  }
  fclose(maps);
  return found;
}

TEST(CloneJobProcess, StackEndsInAGuardPage) {
  if (!check_can_do_secure_clone()) GTEST_SKIP() << "SKIPPED: this kernel refuses namespaced clone here";
  WorkerInfo info{static_cast<std::uint32_t>(getpid()), WorkerKind::Prepare, std::nullopt, "/"};
  // An overflow of the job's main thread must fault at once rather than
  // write into whatever happens to be mapped below its stack.
  std::function<int()> body = []() -> int {
    // The frame, not a local's address: under AddressSanitizer locals may
    // live on a heap-allocated fake stack.
    auto stack = mapping_at(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    if (!stack || stack->second != "rw-p") _exit(2);
    // The byte just under the lowest stack address belongs to the neighbouring mapping. An
    // unmapped gap fails as well, since a later mapping could fill it.
    auto below = mapping_at(stack->first - 1);
    _exit(below && below->second == "---p" ? 0 : 3);
  };
  auto pid = clone_job_process(info, false, body);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the stack is not where the job runs, 3: no guard page below it";
}

// However the job misbehaves, the wait ends with the job reaped and tells
// what it saw first.
TEST(CollectJobExit, NoJobMakesTheWaitLastForever) {
  using testing::Misbehaviour;
  const std::vector<std::uint8_t> reply{7, 7};
  const auto frame = frame_bytes(reply);
  struct Case {
    const char* what;
    Misbehaviour misbehaviour;
    std::string status;  // wait_status_debug of what the wait saw first
    bool replied;        // the reply frame was complete
  } cases[] = {
      {"stops itself after replying", Misbehaviour::StopsAfterReplying, "Stopped(SIGSTOP)", true},
      {"stops itself before replying", Misbehaviour::StopsBeforeReplying, "Stopped(SIGSTOP)", false},
      {"a thread of it is traced", Misbehaviour::TracedThread, "Exited(0)", true},
      {"a traced thread of it stops", Misbehaviour::TracedThreadStops, "Stopped(SIGSTOP)", true},
      {"leaves a writer of the pipe behind", Misbehaviour::LeavesAWriter, "Exited(0)", true},
      {"spins past its CPU time", Misbehaviour::SpinsForever, "Signaled(SIGKILL)", true},
  };
  const WorkerInfo info{1, WorkerKind::Execute, "1.7.0", "/"};
  // With the grace of 500 ms that the wait adds, the spinning job is killed once it has used more
  // than 550 ms.
  const kex::Duration timeout = kex::Duration::from_millis(50);
  for (const auto& c : cases) {
    auto job = testing::start_fake_job({frame, 0, 0, {}, c.misbehaviour});
    auto exit = collect_job_exit(std::move(job.pipe.read), std::move(job.pipe.write), job.pid,
                                 job.usage_before, timeout, info, "test", "wait:");
    ASSERT_TRUE(exit) << c.what;
    EXPECT_TRUE(exit->waited) << c.what;
    // A stopped job is killed afterwards, but the first status is kept, so Stopped is expected and
    // not Signaled.
    EXPECT_EQ(wait_status_debug(exit->wait_status), c.status) << c.what;
    if (c.replied) {
      ASSERT_TRUE(exit->reply) << c.what << ": " << exit->reply.error().display();
      EXPECT_EQ(*exit->reply, reply) << c.what;
    } else {
      ASSERT_FALSE(exit->reply) << c.what;
      EXPECT_EQ(exit->reply.error().display(), "failed to fill whole buffer") << c.what;
    }
    // Signal 0 only tests for existence; a zombie would still be found, so -1 shows that it was
    // reaped.
    EXPECT_EQ(::kill(job.pid, 0), -1) << c.what << ": the job is reaped";
    if (c.misbehaviour == Misbehaviour::LeavesAWriter) {
      EXPECT_EQ(::kill(job.left_behind, 0), 0) << "the wait did not wait for the writer left behind";
    }
    if (c.misbehaviour == Misbehaviour::SpinsForever) {
      EXPECT_GT(exit->cpu_time, timeout);
    }
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child is left to reap";
}

}  // namespace
}  // namespace kex_common
