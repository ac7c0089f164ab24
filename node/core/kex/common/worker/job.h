// The pieces both workers use to run one request in a job process: the
// outcome on which the job's threads agree who finished first, the finish
// channel and CPU-time monitor that decide a timeout, named job threads, the
// namespaced clone of the job process, and the temporary artifact's path.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "node/core/kex/common/worker_info.h"
#include "support/duration.h"
#include "support/io_error.h"
#include "support/result.h"

namespace kex_common {

inline constexpr std::string_view kLogTarget = "veltrane::kex-common";

enum class ThreadOutcome { Finished = 0, TimedOut = 1, Pending = 2 };
std::string_view debug(ThreadOutcome outcome);

// The outcome behind a mutex with its condition variable, shared by the job's
// main thread and its worker, monitor and memory-tracker threads.
struct OutcomePair {
  std::mutex mutex;
  std::condition_variable condvar;
  ThreadOutcome outcome = ThreadOutcome::Pending;
};
using SharedOutcome = std::shared_ptr<OutcomePair>;

SharedOutcome new_outcome_pair();
// The first decision wins: a pair that is no longer Pending is left alone.
void notify_outcome(const SharedOutcome& pair, ThreadOutcome outcome);
ThreadOutcome wait_for_outcome(const SharedOutcome& pair);
// Waits at most `timeout` in all, spurious wake-ups included; nullopt when the
// outcome is still pending then.
std::optional<ThreadOutcome> wait_for_outcome_timeout(const SharedOutcome& pair, kex::Duration timeout);

// A channel of empty messages from the job's main thread to the CPU-time
// monitor: one message, or the sender going away, says the work finished.
class FinishChannel {
 public:
  enum class Received { Message, Disconnected, TimedOut };
  void send();
  void close_sender();
  Received recv_timeout(kex::Duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable condvar_;
  bool message_ = false;
  bool disconnected_ = false;
};

// The sending end: dropping it disconnects the channel.
class FinishSender {
 public:
  explicit FinishSender(std::shared_ptr<FinishChannel> channel) : channel_(std::move(channel)) {}
  FinishSender(FinishSender&&) noexcept = default;
  FinishSender& operator=(FinishSender&&) noexcept = default;
  ~FinishSender() {
    if (channel_) channel_->close_sender();
  }
  void send() { channel_->send(); }

 private:
  std::shared_ptr<FinishChannel> channel_;
};

struct FinishChannelEnds {
  FinishSender sender;
  std::shared_ptr<FinishChannel> receiver;
};
FinishChannelEnds finish_channel();

// Returns the elapsed CPU time once it is strictly greater than `timeout`, or
// nullopt when the finish channel says the work finished first. Between
// clock readings it waits, in wall-clock time, for the remaining CPU time
// plus 50 ms. Panics with "overflow when adding durations" when that wait
// cannot be represented.
std::optional<kex::Duration> cpu_time_monitor_loop(std::chrono::nanoseconds cpu_time_start,
                                                   kex::Duration timeout, FinishChannel& finished);

namespace internal {
// The monitor's decision rule over an elapsed-time reader and a finish wait
// (true when the work finished within the given wall-clock time).
std::optional<kex::Duration> monitor_loop(const std::function<kex::Duration()>& elapsed,
                                          kex::Duration timeout,
                                          const std::function<bool(kex::Duration)>& wait_finished);
}  // namespace internal

// The text of the exception being handled: a panic's or a standard
// exception's text, else "unknown panic payload". Call only inside a catch.
std::string panic_payload_text();

// The text of the panic that ended a job thread.
struct JobPanic {
  std::string text;
};

// A job thread's end: its value, or the panic that ended it.
template <class T>
using JobThreadResult = std::variant<T, JobPanic>;

namespace internal {
// Starts a pthread named `name` (cut to the kernel's 15 characters) with the
// given stack size, or the default when zero.
kex::Result<pthread_t, kex::IoError> start_thread(std::string_view name, std::size_t stack_size,
                                                  std::function<void()> body);
}  // namespace internal

// A started job thread. Joining waits for it; a job that gives up on a thread
// (a timeout) exits the process without joining, so the destructor never
// waits: it detaches a thread that was not joined.
template <class T>
class JobThread {
 public:
  JobThread(pthread_t thread, std::shared_ptr<std::optional<JobThreadResult<T>>> result)
      : thread_(thread), result_(std::move(result)) {}
  JobThread(JobThread&& o) noexcept
      : thread_(o.thread_), result_(std::move(o.result_)), joinable_(o.joinable_) {
    o.joinable_ = false;
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;
  JobThread& operator=(JobThread&&) = delete;
  ~JobThread() {
    if (joinable_) pthread_detach(thread_);
  }

  JobThreadResult<T> join() {
    pthread_join(thread_, nullptr);
    joinable_ = false;
    return std::move(**result_);
  }

 private:
  pthread_t thread_;
  std::shared_ptr<std::optional<JobThreadResult<T>>> result_;
  bool joinable_ = true;
};

// Runs `body`, then records `outcome` whether the body returned or panicked;
// a panic's text becomes the thread's result for whoever joins it. A thread
// started with Pending records nothing (the memory tracker only watches).
template <class T>
JobThreadResult<T> job_thread_wrapper(const SharedOutcome& pair, ThreadOutcome outcome,
                                      const std::function<T()>& body) {
  std::optional<JobThreadResult<T>> result;
  try {
    result.emplace(std::in_place_index<0>, body());
  } catch (...) {
    result.emplace(std::in_place_index<1>, JobPanic{panic_payload_text()});
  }
  if (outcome != ThreadOutcome::Pending) notify_outcome(pair, outcome);
  return std::move(*result);
}

// Starts a thread named `name` (none when empty) running `body` inside
// job_thread_wrapper.
template <class T>
kex::Result<JobThread<T>, kex::IoError> spawn_named_job_thread(std::string_view name, SharedOutcome pair,
                                                               ThreadOutcome outcome, std::function<T()> body,
                                                               std::size_t stack_size = 0) {
  auto result = std::make_shared<std::optional<JobThreadResult<T>>>();
  auto thread = internal::start_thread(name, stack_size, [result, pair, outcome, body = std::move(body)] {
    *result = job_thread_wrapper<T>(pair, outcome, body);
  });
  if (!thread) return kex::Err(std::move(thread).error());
  return JobThread<T>(*thread, std::move(result));
}

// The CPU-time monitor thread's body: cpu_time_monitor_loop. Start it with the
// outcome TimedOut, so it records TimedOut when it returns (a monitor that
// returns because the job finished changes nothing: the first decision won).
std::optional<kex::Duration> cpu_monitor_thread_body(std::chrono::nanoseconds cpu_time_start,
                                                     kex::Duration timeout,
                                                     std::shared_ptr<FinishChannel> finished);

inline constexpr int kJobCloneFlags = 0x6E020011;  // new cgroup, IPC, net, mount, PID, UTS; SIGCHLD
inline constexpr int kCloneNewUser = 0x10000000;
inline constexpr std::size_t kJobCloneStackSize = 2 * 1024 * 1024;

// Clones a job process into new namespaces (and a new user namespace unless
// the worker already moved into one), running `child_body` on a 2 MiB stack of
// fresh memory that the kernel gives zeroed as the child touches it, above a
// page without access.
// The child never returns into the caller: the body runs the job and exits.
// Returns the child's pid, or the errno of clone.
kex::Result<pid_t, int> clone_job_process(const WorkerInfo& info,
                                          bool can_unshare_user_namespace_and_change_root,
                                          const std::function<int()>& child_body);

// A failed start of a job process: the call ("clone" or "fork") and its errno.
struct JobSpawnError {
  const char* step;
  int code;
};

// Starts the job process the way the handshake allows: the namespaced clone
// when `can_do_secure_clone`, else fork. `child_body` runs in the child and
// never returns. Returns the child's pid to the parent.
kex::Result<pid_t, JobSpawnError> spawn_job_process(const WorkerInfo& info, const SecurityStatus& status,
                                                    const std::function<int()>& child_body);

// The probe: clones, with every namespace flag, a child that exits at once.
// "could not clone, errno: EPERM: Operation not permitted" on failure.
kex::Result<void, std::string> check_can_do_secure_clone();

// `worker_dir` joined with "tmp-artifact".
std::string prepare_tmp_artifact_path(std::string_view worker_dir);

}  // namespace kex_common
