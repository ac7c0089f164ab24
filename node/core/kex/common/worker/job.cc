/*
 * Provides the thread signalling and the process creation behind a job. Job threads report into a
 * shared outcome that keeps the first decision, while the finish channel wakes the CPU-time
 * monitor early so that it need not sleep out its wait. Both wait against a fixed deadline and
 * test their state under the mutex, so a signal sent before the wait began is not lost. The job
 * process is started either by a clone on its own guarded stack or by fork, and in both cases runs
 * the same body after narrowing its Landlock rights.
 */
#include "node/core/kex/common/worker/job.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "node/core/kex/common/worker/security/landlock.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "support/panic.h"

namespace kex_common {

std::string_view debug(ThreadOutcome outcome) {
  switch (outcome) {
    case ThreadOutcome::Finished:
      return "Finished";
    case ThreadOutcome::TimedOut:
      return "TimedOut";
    case ThreadOutcome::Pending:
      return "Pending";
  }
  // Reached only by a value outside the enumerators.
  return "Pending";
}

namespace {

// now + timeout, saturating instead of overflowing for huge timeouts.
std::chrono::steady_clock::time_point deadline_after(kex::Duration timeout) {
  // Compares the wait with the room left on the clock before adding, so the sum cannot overflow.
  // With 10 units of room, a wait of 9 gives now + 9, while 10 or more gives the clock's maximum.
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout.to_chrono());
  return wait >= room ? std::chrono::steady_clock::time_point::max() : now + wait;
}

}  // namespace

SharedOutcome new_outcome_pair() { return std::make_shared<OutcomePair>(); }

void notify_outcome(const SharedOutcome& pair, ThreadOutcome outcome) {
  std::lock_guard lock(pair->mutex);
  // If the worker records Finished and the monitor then records TimedOut, the second call returns
  // here and waiters still read Finished.
  if (pair->outcome != ThreadOutcome::Pending) return;
  pair->outcome = outcome;
  pair->condvar.notify_all();
}

ThreadOutcome wait_for_outcome(const SharedOutcome& pair) {
  std::unique_lock lock(pair->mutex);
  // The predicate is tested before sleeping, so an outcome decided earlier returns at once, and a
  // spurious wake-up goes back to waiting.
  pair->condvar.wait(lock, [&] { return pair->outcome != ThreadOutcome::Pending; });
  return pair->outcome;
}

std::optional<ThreadOutcome> wait_for_outcome_timeout(const SharedOutcome& pair, kex::Duration timeout) {
  std::unique_lock lock(pair->mutex);
  auto deadline = deadline_after(timeout);
  // wait_until returns the predicate's final value, so an outcome decided right at the deadline
  // still counts as decided.
  bool decided =
      pair->condvar.wait_until(lock, deadline, [&] { return pair->outcome != ThreadOutcome::Pending; });
  if (!decided) return std::nullopt;
  return pair->outcome;
}

void FinishChannel::send() {
  std::lock_guard lock(mutex_);
  // A flag and not a queue: two sends before a receive are received as one message.
  message_ = true;
  condvar_.notify_all();
}

void FinishChannel::close_sender() {
  std::lock_guard lock(mutex_);
  // Never cleared, so once pending messages are taken, later receives report Disconnected without
  // waiting.
  disconnected_ = true;
  condvar_.notify_all();
}

FinishChannel::Received FinishChannel::recv_timeout(kex::Duration timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = deadline_after(timeout);
  condvar_.wait_until(lock, deadline, [&] { return message_ || disconnected_; });
  // The message is tested before the disconnection. A sender that sends and is then destroyed sets
  // both flags, and the receiver gets Message first and Disconnected on the next call.
  if (message_) {
    message_ = false;
    return Received::Message;
  }
  if (disconnected_) return Received::Disconnected;
  return Received::TimedOut;
}

// Both ends share ownership of the channel, so it stays valid whichever end goes away first.
FinishChannelEnds finish_channel() {
  auto channel = std::make_shared<FinishChannel>();
  return {FinishSender(channel), channel};
}

namespace internal {

// Alternates between reading the CPU clock and sleeping on the finish signal. With a timeout of 2
// s and 0.5 s used, it waits up to 1.55 s; if 1.9 s have been used by then, it waits up to 0.15 s
// more. A process that is mostly idle uses less CPU time than wall time, hence the loop.
std::optional<kex::Duration> monitor_loop(const std::function<kex::Duration()>& elapsed_since_start,
                                          kex::Duration timeout,
                                          const std::function<bool(kex::Duration)>& wait_finished) {
  constexpr kex::Duration kSlack = kex::Duration::from_millis(50);
  for (;;) {
    auto elapsed = elapsed_since_start();
    // Using exactly the timeout is still allowed.
    if (elapsed > timeout) return elapsed;
    // The slack keeps the wait above zero when elapsed equals timeout, where the loop would
    // otherwise spin.
    auto wait = timeout.saturating_sub(elapsed).checked_add(kSlack);
    if (!wait) kex::panic("overflow when adding durations");
    if (wait_finished(*wait)) return std::nullopt;
  }
}

}  // namespace internal

std::optional<kex::Duration> cpu_time_monitor_loop(std::chrono::nanoseconds cpu_time_start,
                                                   kex::Duration timeout, FinishChannel& finished) {
  // The caller's starting value is subtracted, so CPU time used before the job is not charged to
  // it. A message and a disconnection both count as finished.
  return internal::monitor_loop(
      [&] { return kex::Duration::from_chrono(kex::sys::process_cpu_time() - cpu_time_start); }, timeout,
      [&](kex::Duration wait) { return finished.recv_timeout(wait) != FinishChannel::Received::TimedOut; });
}

// Takes the channel by value so that this thread keeps it alive while the loop uses it by
// reference.
std::optional<kex::Duration> cpu_monitor_thread_body(std::chrono::nanoseconds cpu_time_start,
                                                     kex::Duration timeout,
                                                     std::shared_ptr<FinishChannel> finished) {
  return cpu_time_monitor_loop(cpu_time_start, timeout, *finished);
}

std::string panic_payload_text() {
  auto payload = kex::current_panic_payload();
  return payload.known ? payload.text : std::string("unknown panic payload");
}

namespace internal {
namespace {

// Carries the name and body across pthread_create, which passes just one pointer.
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// The thread names itself before its body runs, so that everything the body
// does (and logs) already carries the name.
void* thread_entry(void* arg) {
  // Takes over the allocation made by start_thread and frees it when the body has ended.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

kex::Result<pthread_t, kex::IoError> start_thread(std::string_view name, std::size_t stack_size,
                                                  std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Zero leaves the default size in the attributes. The pthread calls return their error code
  // directly and do not set errno, so rc is what gets reported.
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return kex::Err(kex::IoError::from_os(rc));
    }
  }
  // Linux refuses a name longer than 15 characters outright, so a 20-character name is cut here to
  // keep it from being left unset.
  auto* boxed = new ThreadStart{std::string(name.substr(0, 15)), std::move(body)};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so nothing else will free the allocation.
    delete boxed;
    return kex::Err(kex::IoError::from_os(rc));
  }
  return thread;
}

}  // namespace internal

namespace {

// Undoes the cast to void pointer made for clone; the returned value becomes the child's exit
// status.
int run_child_body(void* arg) { return (*static_cast<const std::function<int()>*>(arg))(); }

// Lists namespace flags only. For kJobCloneFlags it names six, and the SIGCHLD in the low byte
// does not appear; without namespace flags the text is "CloneFlags()".
std::string clone_flags_debug(int flags) {
  struct Named {
    int bit;
    const char* name;
  } names[] = {{CLONE_NEWCGROUP, "CLONE_NEWCGROUP"}, {CLONE_NEWIPC, "CLONE_NEWIPC"},
               {CLONE_NEWNET, "CLONE_NEWNET"},       {CLONE_NEWNS, "CLONE_NEWNS"},
               {CLONE_NEWPID, "CLONE_NEWPID"},       {CLONE_NEWUTS, "CLONE_NEWUTS"},
               {CLONE_NEWUSER, "CLONE_NEWUSER"}};
  std::string out = "CloneFlags(";
  bool first = true;
  for (const auto& n : names) {
    if (!(flags & n.bit)) continue;
    if (!first) out += " | ";
    first = false;
    out += n.name;
  }
  return out + ")";
}

// The child's stack: a fresh anonymous mapping of its own, which this process
// never touches and unmaps once the child has its own copy. A page without
// access lies below it, so that an overflow faults at once instead of writing
// into whatever mapping happens to lie there.
class CloneStack {
 public:
  static kex::Result<CloneStack, int> map() {
    void* base = ::mmap(nullptr, kGuardSize + kJobCloneStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return kex::Err(errno);
    // Ownership is taken before mprotect, so a failure there unmaps the region on return. The
    // errno is copied into the result before that destructor runs.
    CloneStack stack(static_cast<std::uint8_t*>(base));
    if (::mprotect(base, kGuardSize, PROT_NONE) != 0) return kex::Err(errno);
    return stack;
  }
  // Emptying the source leaves exactly one owner to unmap the region.
  CloneStack(CloneStack&& o) noexcept : base_(std::exchange(o.base_, nullptr)) {}
  CloneStack(const CloneStack&) = delete;
  CloneStack& operator=(const CloneStack&) = delete;
  CloneStack& operator=(CloneStack&&) = delete;
  ~CloneStack() {
    if (base_) ::munmap(base_, kGuardSize + kJobCloneStackSize);
  }
  // clone wants the high end because the stack grows downwards, towards the guard page at the
  // base.
  std::uint8_t* top() const { return base_ + kGuardSize + kJobCloneStackSize; }

 private:
  static constexpr std::size_t kGuardSize = 4096;
  explicit CloneStack(std::uint8_t* base) : base_(base) {}
  std::uint8_t* base_;
};

// Clones with `flags`. The child has its own copy of the address space, so the
// stack and the body stay valid there.
kex::Result<pid_t, int> clone_on_fresh_stack(int flags, const std::function<int()>& body) {
  auto stack = CloneStack::map();
  if (!stack) return kex::Err(stack.error());
  // The flags used here do not share memory, so when the parent unmaps the stack on return, the
  // child's copy remains. The const_cast only satisfies clone's parameter type; run_child_body
  // puts const back.
  pid_t pid = ::clone(run_child_body, stack->top(), flags, const_cast<std::function<int()>*>(&body));
  if (pid < 0) return kex::Err(errno);
  return pid;
}

}  // namespace

kex::Result<pid_t, int> clone_job_process(const WorkerInfo& info,
                                          bool can_unshare_user_namespace_and_change_root,
                                          const std::function<int()>& child_body) {
  // A worker already in its own user namespace uses 0x6E020011 as it is; otherwise the user flag
  // is added, giving 0x7E020011.
  int flags = kJobCloneFlags | (can_unshare_user_namespace_and_change_root ? 0 : kCloneNewUser);
  KEX_TRACE(kLogTarget, "calling clone with flags: " + clone_flags_debug(flags),
            {"worker_info", info.debug()});
  return clone_on_fresh_stack(flags, child_body);
}

kex::Result<pid_t, JobSpawnError> spawn_job_process(const WorkerInfo& info, const SecurityStatus& status,
                                                    const std::function<int()>& child_body) {
  // Capturing by reference works because clone and fork both give the child a copy of this frame.
  const std::function<int()> job = [&]() -> int {
    // A layer that cannot be added leaves the job with its worker's rights:
    // the worker's own Landlock step failed the same way.
    if (status.can_enable_landlock) (void)narrow_landlock_for_job(info);
    return child_body();
  };
  // A clone that fails is reported to the caller and does not fall back to fork.
  if (status.can_do_secure_clone) {
    auto cloned = clone_job_process(info, status.can_unshare_user_namespace_and_change_root, job);
    if (!cloned) return kex::Err(JobSpawnError{"clone", cloned.error()});
    return *cloned;
  }
  pid_t pid = ::fork();
  if (pid < 0) return kex::Err(JobSpawnError{"fork", errno});
  if (pid == 0) job();
  return pid;
}

kex::Result<void, std::string> check_can_do_secure_clone() {
  std::function<int()> nothing = [] { return 0; };
  // Always asks for a new user namespace, so the probe tests the fullest flag set that
  // clone_job_process can use.
  auto pid = clone_on_fresh_stack(kJobCloneFlags | kCloneNewUser, nothing);
  if (!pid) {
    return kex::Err("could not clone, errno: " + std::string(kex::errno_name(pid.error())) + ": " +
                    strerrordesc_np(pid.error()));
  }
  return {};
}

// "/w" gives "/w/tmp-artifact". Both "/" and an empty directory give "/tmp-artifact", which is
// also the path after a root change, when the worker directory is "/".
std::string prepare_tmp_artifact_path(std::string_view worker_dir) {
  std::string path(worker_dir);
  if (path.empty() || path.back() != '/') path += '/';
  return path + "tmp-artifact";
}

}  // namespace kex_common
