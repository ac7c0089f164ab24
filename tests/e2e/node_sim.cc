/*
 * Runs one worker program under a forked intermediary process and plays the node's end of its Unix
 * socket. NodeSim's methods work on a heap-allocated State, where the intermediary's status
 * messages, the buffered socket bytes and the captured output meet. Worker events arrive through
 * the status pipe and are taken in only when a method reads it, so calls that ask about the worker
 * read it first. Output takes a separate path: a drain thread appends it under a mutex and wakes
 * waiters. State's destructor ends everything in a fixed order, also when spawn fails halfway.
 */
#include "tests/e2e/node_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "codec/tarno.h"
#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/job.h"
#include "primitives/crypto/hashing/hashing.h"
#include "support/io_error.h"
#include "support/panic.h"
#include "support/unique_fd.h"

namespace kex_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using kex::UniqueFd;

// How long the destructor and wait_exit give a dying worker and its output.
constexpr Millis kReapGrace{5'000};
constexpr Millis kOutputGrace{2'000};

SimError error(SimError::Kind kind, std::string text) { return SimError{kind, std::move(text)}; }
SimError os_error(SimError::Kind kind, std::string_view step, int code) {
  return error(kind, kex::kernel_error_text(step, code));
}

// Milliseconds left until `deadline`, rounded up, for poll.
int poll_millis(Clock::time_point deadline) {
  // Rounding up keeps a wait with less than a millisecond left from becoming a busy loop: 0.4 ms
  // gives 1, not 0. A deadline already past gives 0, which makes poll check once without waiting.
  auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Polls one descriptor for `events` until the deadline. Returns the revents,
// or 0 when the time ran out.
int poll_one(int fd, short events, Clock::time_point deadline) {
  // A signal restarts the poll against the same absolute deadline, so interruptions do not
  // lengthen the wait. A failing poll is returned as POLLERR, which is not 0; callers then go on
  // to their read or send, and that call reports the error.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_millis(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// sigabbrev_np returns the name without its prefix, so 9 gives "KILL" and then "SIGKILL". It
// returns null for a number it has no name for, and the number itself is used instead.
std::string signal_name(int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// ---- The parent stand-in ----
//
// Messages on the status pipe, each written whole by one write (below
// PIPE_BUF, hence atomic) so a reader never sees half of one.
struct StatusMessage {
  // Three 32-bit fields make 12 bytes without padding, so the struct can go through the pipe as
  // raw memory between processes of the same program.
  std::int32_t tag;
  std::int32_t a;
  std::int32_t b;
};
constexpr std::int32_t kTagPid = 'P';        // a: the worker's pid
constexpr std::int32_t kTagSigterm = 'T';    // the worker sent its parent SIGTERM
constexpr std::int32_t kTagExited = 'X';     // a: 0 exited / 1 signalled, b: code or signal
constexpr std::int32_t kTagForkError = 'F';  // a: errno
constexpr std::int32_t kTagExecError = 'E';  // a: errno (sent by the worker child)

// Builds the message on the stack and calls only write, so it may run between fork and exec. An
// interrupted write is repeated; another failure is dropped, as the caller has no other channel to
// report it on.
void send_status(int fd, std::int32_t tag, std::int32_t a = 0, std::int32_t b = 0) {
  StatusMessage m{tag, a, b};
  ssize_t r;
  do {
    r = ::write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

// What the forked children need, prepared before fork: after fork only
// async-signal-safe calls are made (other threads of the test may hold locks).
// The descriptors the forked children keep.
struct ChildFds {
  int stdin_fd = -1;
  int stdout_fd = -1;  // -1: inherit
  int stderr_fd = -1;
  int status_fd = -1;
  int command_fd = -1;
};

// What the forked children need, prepared before fork: after fork only
// async-signal-safe calls are made (other threads of the test may hold locks).
struct ExecPlan {
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  // Both pointer lists point into the two storage vectors above, so those must stay unchanged from
  // the moment the pointers are taken until execve.
  std::vector<char*> argv;
  std::vector<char*> envp;
  ChildFds fds;
};

// Moves the kept descriptors to 3, 4, ... and closes every other one above 2,
// so that the stand-in holds no copy of another simulator's socket or pipes
// (a copy would hide their end from that simulator's worker).
ChildFds keep_only(ChildFds fds) {
  // The order here fixes the final numbers. With captured output the five become 3 to 7; without
  // it, stdin, status and command become 3, 4 and 5.
  int* kept[] = {&fds.stdin_fd, &fds.stdout_fd, &fds.stderr_fd, &fds.status_fd, &fds.command_fd};
  for (int* fd : kept) {
    // First copy each one to 64 or above. Moving straight to 3, 4, ... could overwrite a kept
    // descriptor that already has one of those numbers and has not been moved yet.
    if (*fd >= 0) *fd = fcntl(*fd, F_DUPFD_CLOEXEC, 64);
  }
  int next = 3;
  for (int* fd : kept) {
    if (*fd < 0) continue;
    dup3(*fd, next, O_CLOEXEC);
    *fd = next++;
  }
  // This also drops the copies made at 64 and above, and the inherited writing end of the command
  // pipe. If that end stayed open here, the read that waits for the pipe's end would never return.
  close_range(static_cast<unsigned>(next), ~0U, 0);
  return fds;
}

// Turns the forked child into the worker: default signal state, standard descriptors, nothing else
// open, then execve. It does not return; a failed exec is reported on the status pipe and ends the
// child with code 127.
[[noreturn]] void exec_worker(const ExecPlan& plan, const ChildFds& fds) {
  sigset_t empty;
  sigemptyset(&empty);
  // The signal mask survives execve, and the caller has blocked SIGTERM and SIGCHLD. Without this
  // reset the worker would start with both blocked.
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so whatever the test process ignores would reach
  // the worker. SIGKILL and SIGSTOP are left out because their action cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // dup2 clears close-on-exec on the new descriptor, so 0 to 2 stay open in the worker while their
  // sources do not. This must come before descriptor 3 is replaced below, since 3 holds the stdin
  // source.
  dup2(fds.stdin_fd, 0);
  if (fds.stdout_fd >= 0) dup2(fds.stdout_fd, 1);
  if (fds.stderr_fd >= 0) dup2(fds.stderr_fd, 2);
  // Keep the status pipe (close-on-exec) for reporting a failed exec; the
  // worker gets no descriptor beyond the standard three.
  if (fds.status_fd != 3) dup3(fds.status_fd, 3, O_CLOEXEC);
  close_range(4, ~0U, 0);
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  // Written before the exit, so this message is in the pipe ahead of the report that the child
  // ended with 127.
  send_status(3, kTagExecError, errno);
  _exit(127);
}

// Reports the worker's end without reaping it, so that its pid stays valid
// for the simulator's kill until the simulator has seen the report.
void report_worker_end(int status_fd, pid_t worker, int signal_fd) {
  // The state is checked before each blocking read. Since SIGCHLD is blocked, an end that comes
  // between the check and the read stays pending and wakes the read, so it cannot be missed.
  for (;;) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has happened and leaves si_pid at 0, hence
    // the zeroed struct and the pid comparison. WNOWAIT leaves the worker as a zombie.
    if (waitid(P_PID, static_cast<id_t>(worker), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == worker) {
      // The options admit only terminations, so a code other than CLD_EXITED means a signal, with
      // or without a core dump. si_status then holds the signal number instead of the exit code.
      bool exited = info.si_code == CLD_EXITED;
      send_status(status_fd, kTagExited, exited ? 0 : 1, info.si_status);
      return;
    }
    signalfd_siginfo si{};
    ssize_t r = read(signal_fd, &si, sizeof si);
    if (r == static_cast<ssize_t>(sizeof si) && si.ssi_signo == SIGTERM) send_status(status_fd, kTagSigterm);
  }
}

// Body of the intermediary process: forks the worker, sends its pid, reports its end, then waits
// for permission to reap it. It leaves through _exit, so no destructor or exit handler copied from
// the test process runs here.
[[noreturn]] void run_parent_stand_in(const ExecPlan& plan) {
  const ChildFds fds = keep_only(plan.fds);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  // Both signals are blocked before the worker exists. A signalfd delivers only blocked signals,
  // and a SIGTERM from the worker would otherwise kill this process.
  sigprocmask(SIG_SETMASK, &watched, nullptr);
  int signal_fd = signalfd(-1, &watched, SFD_CLOEXEC);
  pid_t worker = fork();
  if (worker < 0) {
    send_status(fds.status_fd, kTagForkError, errno);
    _exit(1);
  }
  if (worker == 0) exec_worker(plan, fds);
  send_status(fds.status_fd, kTagPid, worker);
  // Only the worker may hold the output pipes, so their end means its end.
  if (fds.stdout_fd >= 0) close(fds.stdout_fd);
  if (fds.stderr_fd >= 0) close(fds.stderr_fd);
  report_worker_end(fds.status_fd, worker, signal_fd);
  // Reap when the simulator says so (a byte or the end of the command pipe).
  char c;
  while (read(fds.command_fd, &c, 1) < 0 && errno == EINTR) {
  }
  // Reaping frees the pid for reuse, so it waits for the simulator's word. The exit after it
  // closes the last writing end of the status pipe, which the simulator reads as the end.
  while (waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
  }
  _exit(0);
}

std::string substitute(std::string arg, std::string_view key, const std::string& value) {
  // The search continues behind the inserted value, so a value that contains the key is not
  // expanded again and the loop ends. "a={socket}" with "/t/s" becomes "a=/t/s".
  for (std::size_t at = arg.find(key); at != std::string::npos; at = arg.find(key, at + value.size())) {
    arg.replace(at, key.size(), value);
  }
  return arg;
}

std::vector<std::string> worker_arguments(const WorkerSpec& spec, const std::filesystem::path& socket,
                                          const std::filesystem::path& worker_dir) {
  std::vector<std::string> args{spec.binary.string()};
  // A given argument list replaces everything after the binary, so program_word and node_version
  // have no effect then.
  if (spec.args) {
    for (const auto& a : *spec.args) {
      args.push_back(
          substitute(substitute(a, "{socket}", socket.string()), "{worker_dir}", worker_dir.string()));
    }
    return args;
  }
  args.insert(args.end(), {spec.program_word, "--socket-path", socket.string(), "--worker-dir-path",
                           worker_dir.string()});
  if (spec.node_version) args.insert(args.end(), {"--node-impl-version", *spec.node_version});
  return args;
}

// The pointers refer to the strings' own buffers, and short strings keep their text inside the
// string object. Growing or copying the vector afterwards would leave them pointing elsewhere. The
// final null ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

SimResult<UniqueFd> listen_on(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path needs room for its terminating zero, so a length equal to the array size is already
  // too long. With Linux's 108 bytes the longest accepted path has 107 characters.
  if (p.size() >= sizeof addr.sun_path)
    return kex::Err(error(SimError::Kind::Spawn, "socket path too long: " + p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kex::Err(os_error(SimError::Kind::Spawn, "socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return kex::Err(os_error(SimError::Kind::Spawn, "bind", errno));
  // The socket listens before the worker is started, so the worker can connect at once, and the
  // connection waits in the queue until accept_connection takes it.
  if (::listen(fd.get(), 1) != 0) return kex::Err(os_error(SimError::Kind::Spawn, "listen", errno));
  return fd;
}

SimResult<kex::PipeEnds> make_sim_pipe() {
  auto p = kex::make_pipe();
  if (!p) return kex::Err(error(SimError::Kind::Spawn, "pipe: " + p.error().display()));
  return std::move(*p);
}

SimResult<void> write_worker_dir_files(const WorkerSpec& spec, const std::filesystem::path& dir) {
  for (const auto& [name, contents] : spec.worker_dir_files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    // A file that could not be opened is caught here too, because writing to a failed stream
    // leaves it failed.
    if (!out) return kex::Err(error(SimError::Kind::Spawn, "could not write " + (dir / name).string()));
  }
  return {};
}

}  // namespace

// ---- ExitStatus and SimError ----

std::string ExitStatus::display() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal) + " (" + signal_name(*signal) + ")";
  return "unknown status";
}

std::string SimError::display() const {
  switch (kind) {
    case Kind::Spawn:
      return "could not start the worker: " + text;
    case Kind::TimedOut:
      return "timed out: " + text;
    case Kind::Closed:
      return "connection closed: " + text;
    case Kind::Io:
      return "socket error: " + text;
    case Kind::Decode:
      return "decode error: " + text;
    case Kind::WorkerExited:
      return "worker exited: " + text;
  }
  return text;
}

std::filesystem::path built_worker_path(std::string_view program) {
  return std::filesystem::path(KEX_NODE_SIM_WORKER_DIR) / program;
}

// The probes run one after another and stop at the first refusal. Each starts the forgeling binary
// through a shell with its output discarded, and exit status 0 counts as support.
bool full_sandbox_available() {
  const std::string forgeling = built_worker_path("forgeling").string();
  auto probe = [&](const std::string& args) {
    return std::system((forgeling + " " + args + " > /dev/null 2>&1").c_str()) == 0;
  };
  return kex_common::check_can_do_secure_clone().has_value() && probe("--check-can-enable-landlock") &&
         probe("--check-can-enable-seccomp") &&
         probe("--check-can-unshare-user-namespace-and-change-root /tmp");
}

// ---- State ----

// The captured output, filled by the drain thread.
struct CapturedOutput {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool ended = false;
};

// Kept on the heap behind NodeSim's pointer, so its address stays the same when a NodeSim is
// moved; the drain thread holds that address.
struct NodeSim::State {
  WorkerSpec spec;
  std::filesystem::path temp_dir;  // removed at the end; empty when not created
  std::filesystem::path socket_path;
  std::filesystem::path worker_dir;

  UniqueFd listener;
  UniqueFd connection;
  // May hold part of a frame, or several frames. It outlives the connection and a timed-out
  // receive, so nothing already read is lost.
  Bytes received;  // bytes read from the connection, not yet returned as frames

  pid_t stand_in = -1;
  UniqueFd status_pipe;   // from the stand-in
  UniqueFd command_pipe;  // to the stand-in: its end lets it reap the worker
  bool status_ended = false;
  pid_t worker = -1;
  bool sigterm_seen = false;
  std::optional<ExitStatus> exit;
  std::optional<int> exec_errno;
  std::optional<int> fork_errno;

  CapturedOutput output;
  // Once the drain thread runs, it alone uses and closes the two reading ends, without a lock.
  // Other threads must leave them alone until it has been joined.
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  UniqueFd stop_drain_write;
  UniqueFd stop_drain_read;
  std::thread drain;

  ~State();

  Clock::time_point deadline(std::optional<Millis> timeout) const {
    return Clock::now() + timeout.value_or(spec.timeout);
  }
  // Reads the stand-in's messages that arrive before the deadline; stops
  // early once `done` holds.
  template <class Done>
  void read_status_until(Clock::time_point deadline, Done done);
  // A deadline of now makes each poll return at once, so this handles every message already in the
  // pipe and stops when it is empty.
  void read_status_now() {
    read_status_until(Clock::now(), [] { return false; });
  }
  void handle_status(const StatusMessage& m);
  bool worker_gone() const { return exit.has_value() || status_ended; }
  std::string exit_text() const;

  void start_drain();
  void run_drain();
  void stop_drain();
  bool wait_output_end(Clock::time_point deadline);

  SimResult<void> send_bytes(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  std::optional<Bytes> take_frame();
  void reap();
};

void NodeSim::State::handle_status(const StatusMessage& m) {
  switch (m.tag) {
    case kTagPid:
      worker = m.a;
      break;
    case kTagSigterm:
      sigterm_seen = true;
      break;
    case kTagExited:
      exit = m.a == 0 ? ExitStatus::exited(m.b) : ExitStatus::killed_by(m.b);
      break;
    case kTagForkError:
      fork_errno = m.a;
      break;
    case kTagExecError:
      exec_errno = m.a;
      break;
    default:
      break;
  }
}

template <class Done>
void NodeSim::State::read_status_until(Clock::time_point deadline, Done done) {
  // `done` is tested before the first poll, so a condition that already holds costs no wait. It is
  // tested again only after a whole batch, so later messages in the batch are handled as well.
  while (!status_ended && !done()) {
    int revents = poll_one(status_pipe.get(), POLLIN, deadline);
    if (revents == 0) return;
    // The buffer is a multiple of the message size and messages are written whole, so a read ends
    // on a message boundary: 24 bytes are two messages.
    StatusMessage batch[16];
    ssize_t n = ::read(status_pipe.get(), batch, sizeof batch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status_ended = true;
      return;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(StatusMessage)); ++i) handle_status(batch[i]);
  }
}

// Builds the explanation for error texts. A failed fork or exec takes precedence over the exit
// status, so a missing interpreter shows as the execve error and not as "exit status 127". At most
// the last 2000 bytes of standard error follow.
std::string NodeSim::State::exit_text() const {
  std::string text;
  if (fork_errno) text = kex::kernel_error_text("fork", *fork_errno);
  if (exec_errno) text = kex::kernel_error_text("execve " + spec.binary.string(), *exec_errno);
  if (text.empty()) text = exit ? exit->display() : "the parent stand-in ended";
  std::string err;
  {
    std::lock_guard lock(output.mutex);
    err = output.err.size() > 2000 ? "..." + output.err.substr(output.err.size() - 2000) : output.err;
  }
  if (!err.empty()) text += "; stderr:\n" + err;
  return text;
}

void NodeSim::State::start_drain() {
  drain = std::thread([this] { run_drain(); });
}

void NodeSim::State::run_drain() {
  std::vector<char> chunk(65536);
  for (;;) {
    pollfd fds[3] = {
        {stdout_read.get(), POLLIN, 0}, {stderr_read.get(), POLLIN, 0}, {stop_drain_read.get(), POLLIN, 0}};
    // The loop ends by itself only when both streams have ended; one that ends early does not stop
    // the other from being read.
    if (!stdout_read && !stderr_read) break;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the streams, so output still unread at a stop request is dropped. The stop
    // pipe is needed because another process that inherited the output pipes could keep them open
    // after the worker's death.
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = i == 0 ? stdout_read : stderr_read;
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      // The lock is taken after the read, so a thread asking for the captured text waits only for
      // an append and not for the worker to write.
      std::lock_guard lock(output.mutex);
      if (n <= 0) {
        fd.reset();
      } else {
        (i == 0 ? output.out : output.err).append(chunk.data(), static_cast<std::size_t>(n));
      }
      output.changed.notify_all();
    }
  }
  // Set on every way out of the loop. Waiters test `ended`, so without it they would sleep until
  // their deadline although no more output can come.
  std::lock_guard lock(output.mutex);
  output.ended = true;
  output.changed.notify_all();
}

// Does nothing when no output is captured or the thread is already joined. The join must happen
// before State's members go, because destroying a joinable std::thread terminates the program.
void NodeSim::State::stop_drain() {
  if (!drain.joinable()) return;
  char c = 1;
  (void)kex::write_all(stop_drain_write.get(), &c, 1);
  drain.join();
}

bool NodeSim::State::wait_output_end(Clock::time_point deadline) {
  std::unique_lock lock(output.mutex);
  // Without capture no thread was started, so the condition holds at once and the call does not
  // wait.
  return output.changed.wait_until(lock, deadline, [&] { return output.ended || !drain.joinable(); });
}

// Sends first and polls only when the socket buffer is full, so the deadline matters only while
// the worker is not reading. After a timeout part of the bytes may be out, and the stream then
// stands inside a frame.
SimResult<void> NodeSim::State::send_bytes(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (!connection) return kex::Err(error(SimError::Kind::Closed, "no connection"));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could kill
    // the test process.
    ssize_t n = ::send(connection.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE)
      return kex::Err(error(SimError::Kind::Closed, "the worker closed the connection"));
    if (n < 0 && errno == ECONNRESET)
      return kex::Err(error(SimError::Kind::Closed, "connection reset by the worker"));
    if (n < 0 && errno != EAGAIN) return kex::Err(os_error(SimError::Kind::Io, "send", errno));
    if (poll_one(connection.get(), POLLOUT, deadline) == 0) {
      return kex::Err(error(SimError::Kind::TimedOut, "sending " + std::to_string(bytes.size()) + " bytes (" +
                                                          std::to_string(sent) + " sent)"));
    }
  }
  return {};
}

// Removes the first complete frame from the buffer, or returns nullopt and leaves the buffer
// alone. A length of zero is a complete frame with an empty body.
std::optional<Bytes> NodeSim::State::take_frame() {
  if (received.size() < 8) return std::nullopt;
  std::uint64_t len = 0;
  // Starts at the last byte because the length is little-endian: 03 01 followed by six zeros gives
  // 1 * 256 + 3 = 259.
  for (int i = 7; i >= 0; --i) len = (len << 8) | received[static_cast<std::size_t>(i)];
  // Subtracting the 8 from the size, which is at least 8 here, avoids adding it to a length from
  // the wire, where the sum could wrap around. Length 3 needs 11 buffered bytes.
  if (received.size() - 8 < len) return std::nullopt;
  Bytes body(received.begin() + 8, received.begin() + 8 + static_cast<std::ptrdiff_t>(len));
  received.erase(received.begin(), received.begin() + 8 + static_cast<std::ptrdiff_t>(len));
  return body;
}

// Kills a worker still running (its pid stays valid: the stand-in reaps only
// once the command pipe closes), lets the stand-in reap it and reaps the
// stand-in. Every wait is bounded; a stand-in that does not end in time is
// killed, which always ends it.
void NodeSim::State::reap() {
  if (stand_in <= 0) return;
  read_status_now();
  // The test for a positive pid matters: kill with -1 would signal every process the user may
  // signal, and with 0 the whole process group.
  if (!worker_gone() && worker > 0) ::kill(worker, SIGKILL);
  read_status_until(Clock::now() + kReapGrace, [&] { return worker_gone(); });
  command_pipe.reset();
  read_status_until(Clock::now() + kReapGrace, [] { return false; });
  if (!status_ended) ::kill(stand_in, SIGKILL);
  while (::waitpid(stand_in, nullptr, 0) < 0 && errno == EINTR) {
  }
  stand_in = -1;
}

// The order matters. The connection closes first, the worker is ended before the drain thread is
// stopped, and the directory goes last, when the worker no longer uses it. Removal errors are
// ignored, since a destructor should not throw.
NodeSim::State::~State() {
  connection.reset();
  listener.reset();
  reap();
  stop_drain();
  if (!temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  }
}

// ---- NodeSim ----

NodeSim::NodeSim(std::unique_ptr<State> state) : state_(std::move(state)) {}
NodeSim::NodeSim(NodeSim&&) noexcept = default;
// Assigning over a live simulator destroys its State, which ends that worker and may wait for it.
// A moved-from simulator holds no State and may only be destroyed or assigned to.
NodeSim& NodeSim::operator=(NodeSim&&) noexcept = default;
NodeSim::~NodeSim() = default;

SimResult<NodeSim> NodeSim::spawn(WorkerSpec spec) {
  if (::access(spec.binary.c_str(), X_OK) != 0)
    return kex::Err(os_error(SimError::Kind::Spawn, "access " + spec.binary.string(), errno));
  auto st = std::make_unique<State>();
  st->spec = std::move(spec);
  st->spec.binary = std::filesystem::absolute(st->spec.binary);
  const WorkerSpec& sp = st->spec;

  std::string pattern = (std::filesystem::temp_directory_path() / "kex-node-sim-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) return kex::Err(os_error(SimError::Kind::Spawn, "mkdtemp", errno));
  st->temp_dir = pattern;
  st->socket_path = st->temp_dir / "socket";
  st->worker_dir = sp.worker_dir.value_or(st->temp_dir / "worker-dir");
  std::error_code ec;
  // A caller's directory is created only when files must go into it. If it is missing and there
  // are none, the worker starts with a path that does not exist.
  if (!sp.worker_dir || !sp.worker_dir_files.empty()) std::filesystem::create_directories(st->worker_dir, ec);
  if (ec)
    return kex::Err(
        error(SimError::Kind::Spawn, "creating " + st->worker_dir.string() + ": " + ec.message()));
  KEX_TRY(write_worker_dir_files(sp, st->worker_dir));
  st->listener = KEX_TRY(listen_on(st->socket_path));

  auto status = KEX_TRY(make_sim_pipe());
  auto command = KEX_TRY(make_sim_pipe());
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null) return kex::Err(os_error(SimError::Kind::Spawn, "open /dev/null", errno));
  std::optional<kex::PipeEnds> out, err;
  if (sp.capture_output) {
    out = KEX_TRY(make_sim_pipe());
    err = KEX_TRY(make_sim_pipe());
    auto stop = KEX_TRY(make_sim_pipe());
    st->stop_drain_read = std::move(stop.read);
    st->stop_drain_write = std::move(stop.write);
  }

  ExecPlan plan;
  plan.arg_storage = worker_arguments(sp, st->socket_path, st->worker_dir);
  for (const auto& [name, value] : sp.env) plan.env_storage.push_back(name + "=" + value);
  // Taken only after both storage vectors are complete, since a later push_back could move the
  // strings.
  plan.argv = pointers(plan.arg_storage);
  plan.envp = pointers(plan.env_storage);
  plan.fds.stdin_fd = dev_null.get();
  plan.fds.stdout_fd = out ? out->write.get() : -1;
  plan.fds.stderr_fd = err ? err->write.get() : -1;
  plan.fds.status_fd = status.write.get();
  plan.fds.command_fd = command.read.get();

  pid_t pid = ::fork();
  if (pid < 0) return kex::Err(os_error(SimError::Kind::Spawn, "fork", errno));
  // The child must not return from here: unwinding would run State's destructor in the child and
  // delete the directory the parent is using.
  if (pid == 0) run_parent_stand_in(plan);
  st->stand_in = pid;
  st->status_pipe = std::move(status.read);
  st->command_pipe = std::move(command.write);
  if (out) {
    st->stdout_read = std::move(out->read);
    st->stderr_read = std::move(err->read);
    st->start_drain();
  }
  // The writing ends now live only in the children, so their ends are seen.
  status.write.reset();
  out.reset();
  err.reset();

  // Returns once the pid is known, which does not yet mean that exec succeeded. A failed exec
  // shows up later as the worker's end, with its reason in the error text.
  st->read_status_until(st->deadline(std::nullopt), [&] { return st->worker > 0 || st->fork_errno; });
  if (st->worker <= 0) return kex::Err(error(SimError::Kind::Spawn, st->exit_text()));
  return NodeSim(std::move(st));
}

SimResult<NodeSim> NodeSim::start(WorkerSpec spec) {
  auto sim = KEX_TRY(spawn(std::move(spec)));
  KEX_TRY(sim.accept_connection());
  return sim;
}

// Takes one connection per simulator. A repeated call succeeds at once, and a call after
// close_socket fails with Closed.
SimResult<void> NodeSim::accept_connection(std::optional<Millis> timeout) {
  State& st = *state_;
  if (st.connection) return {};
  if (!st.listener) return kex::Err(error(SimError::Kind::Closed, "no longer listening"));
  const auto deadline = st.deadline(timeout);
  for (;;) {
    // The end may have been read already, together with an earlier message.
    if (st.worker_gone()) {
      // A connection made just before the end still counts.
      if (poll_one(st.listener.get(), POLLIN, Clock::now()) & POLLIN) break;
      return kex::Err(error(SimError::Kind::WorkerExited, "before connecting: " + st.exit_text()));
    }
    // Watching both descriptors lets a dying worker end the wait early. The listener is looked at
    // first, so a connection wins over news that arrives with it.
    pollfd fds[2] = {{st.listener.get(), POLLIN, 0}, {st.status_pipe.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, poll_millis(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kex::Err(os_error(SimError::Kind::Io, "poll", errno));
    if (fds[0].revents & POLLIN) break;
    if (n == 0) return kex::Err(error(SimError::Kind::TimedOut, "waiting for the worker to connect"));
    st.read_status_now();
  }
  // The connection must be non-blocking: sending and receiving try the call first and rely on
  // EAGAIN to learn that they have to poll.
  st.connection.reset(::accept4(st.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!st.connection) return kex::Err(os_error(SimError::Kind::Io, "accept", errno));
  st.listener.reset();
  return {};
}

SimResult<void> NodeSim::send_handshake(const kex_common::SecurityStatus& status) {
  tarno::Output body;
  kex_common::encode_worker_handshake(body, kex_common::WorkerHandshake{status});
  return send_frame(body);
}

SimResult<void> NodeSim::send_frame(std::span<const std::uint8_t> body, std::optional<Millis> timeout) {
  return state_->send_bytes(kex_common::frame_bytes(body), state_->deadline(timeout));
}

SimResult<void> NodeSim::send_raw(std::span<const std::uint8_t> bytes, std::optional<Millis> timeout) {
  return state_->send_bytes(bytes, state_->deadline(timeout));
}

// Looks in the buffer before the socket, so a second frame that came with the first is returned
// without a system call, even after close_socket. One deadline covers the whole frame, and a
// partial one stays buffered for the next call.
SimResult<Bytes> NodeSim::recv_frame(std::optional<Millis> timeout) {
  State& st = *state_;
  const auto deadline = st.deadline(timeout);
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    if (auto frame = st.take_frame()) return std::move(*frame);
    if (!st.connection) return kex::Err(error(SimError::Kind::Closed, "no connection"));
    ssize_t n = ::recv(st.connection.get(), chunk.data(), chunk.size(), 0);
    if (n > 0) {
      st.received.insert(st.received.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      std::string how = n == 0 ? "the worker closed the connection" : "connection reset by the worker";
      // The count includes the 8 length bytes: a close after the length and 3 body bytes reports
      // 11.
      if (!st.received.empty())
        how += " inside a frame (" + std::to_string(st.received.size()) + " bytes of it read)";
      return kex::Err(error(SimError::Kind::Closed, how));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return kex::Err(os_error(SimError::Kind::Io, "recv", errno));
    if (poll_one(st.connection.get(), POLLIN, deadline) == 0)
      return kex::Err(error(SimError::Kind::TimedOut, "waiting for a frame"));
  }
}

SimResult<void> NodeSim::send_prepare_request(const kex_common::KexPrepData& request) {
  return send_frame(kex_common::encode_kex_prep_data(request));
}

SimResult<kex_common::HostReply> NodeSim::recv_prepare_reply(std::optional<Millis> timeout) {
  auto body = KEX_TRY(recv_frame(timeout));
  auto reply = kex_common::decode_host_reply(body);
  if (!reply) {
    return kex::Err(
        error(SimError::Kind::Decode, "HostReply " + to_hex(body) + ": " + reply.error().display()));
  }
  return std::move(*reply);
}

SimResult<void> NodeSim::send_execute_handshake(const kex_primitives::ExecutorParams& params) {
  tarno::Output body;
  kex_primitives::encode_executor_params(body, params);
  return send_frame(body);
}

// The two frames must go in this order. Each has its own default timeout, so the call can take up
// to twice that; `timeout` is data for the worker and does not bound the sending.
SimResult<void> NodeSim::send_execute_request(std::span<const std::uint8_t> params, kex::Duration timeout) {
  KEX_TRY(send_frame(params));
  tarno::Output body;
  tarno::encode_duration(body, timeout);
  return send_frame(body);
}

void NodeSim::close_socket() {
  state_->listener.reset();
  state_->connection.reset();
}

void NodeSim::signal_worker(int signal) {
  State& st = *state_;
  // Takes in an end already reported, so a finished worker is not signalled. One that ends just
  // after the check is still an unreaped zombie, and its pid cannot have passed to another
  // process.
  st.read_status_now();
  if (!st.worker_gone() && st.worker > 0) ::kill(st.worker, signal);
}

SimResult<ExitStatus> NodeSim::wait_exit(std::optional<Millis> timeout) {
  State& st = *state_;
  const auto deadline = st.deadline(timeout);
  st.read_status_until(deadline, [&] { return st.worker_gone(); });
  if (!st.exit) {
    if (st.status_ended) return kex::Err(error(SimError::Kind::WorkerExited, st.exit_text()));
    return kex::Err(error(SimError::Kind::TimedOut, "waiting for the worker to exit"));
  }
  // The result is ignored: the exit status is returned even if output is still open. With a 10 s
  // timeout and an exit after 9 s, at most 1 s is spent here, not the full 2 s.
  st.wait_output_end(std::min(deadline, Clock::now() + kOutputGrace));
  return *st.exit;
}

std::optional<ExitStatus> NodeSim::exit_status() {
  state_->read_status_now();
  return state_->exit;
}

std::string NodeSim::stderr_text() const {
  std::lock_guard lock(state_->output.mutex);
  return state_->output.err;
}

std::string NodeSim::stdout_text() const {
  std::lock_guard lock(state_->output.mutex);
  return state_->output.out;
}

bool NodeSim::wait_for_stderr(std::string_view needle, std::optional<Millis> timeout) {
  State& st = *state_;
  std::unique_lock lock(st.output.mutex);
  // The wait also ends when the output does, so a needle that can no longer come does not use up
  // the timeout. The search after it, under the same lock, tells the two cases apart. Without
  // capture the thread is not joinable and the answer comes at once.
  return st.output.changed.wait_until(lock, st.deadline(timeout), [&] {
    return st.output.err.find(needle) != std::string::npos || st.output.ended || !st.drain.joinable();
  }) && st.output.err.find(needle) != std::string::npos;
}

// Stays true once seen. A false only means that no such message has arrived yet.
bool NodeSim::parent_got_sigterm() {
  state_->read_status_now();
  return state_->sigterm_seen;
}

pid_t NodeSim::worker_pid() const { return state_->worker; }
const std::filesystem::path& NodeSim::worker_dir() const { return state_->worker_dir; }
const std::filesystem::path& NodeSim::socket_path() const { return state_->socket_path; }

bool NodeSim::socket_path_exists() const {
  struct stat sb;
  // Closing the listener does not remove the socket's file, so before destruction a false result
  // means that something else unlinked it. lstat looks at the path itself and does not follow a
  // link.
  return ::lstat(state_->socket_path.c_str(), &sb) == 0;
}

// ---- Helpers ----

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kex-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) kex::panic(kex::kernel_error_text("mkdtemp", errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and owns nothing, so the directory is removed once, by
  // the last owner.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

kex_common::KexPrepData make_prep_request(Bytes code, kex_common::PrepareJobKind kind,
                                          kex::Duration timeout) {
  kex_common::KexPrepData d;
  // The hash is taken before the move on the next line, which leaves `code` without its contents.
  d.code_hash = kp_hashing::blake2_256(code);
  d.code = std::move(code);
  d.prep_timeout = timeout;
  d.prep_kind = kind;
  return d;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) kex::panic("cannot read " + path.string());
  // Stream-buffer iterators deliver every byte, whitespace included. An empty file gives an empty
  // vector.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xaf gives 10 and 15, so "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  // Empty text passes and gives an empty vector, not nullopt. A "0x" prefix is refused, because x
  // is not a digit.
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "aF" gives 10 and 15, so 10 * 16 + 15 = 175; both cases of letters are accepted, also mixed.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kex_e2e
