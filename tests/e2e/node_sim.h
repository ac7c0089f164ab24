// A node simulator: starts a worker program the way a validator node does and
// speaks the node's side of the socket protocol, for the end-to-end tests and
// the demo.
//
// Order of calls: `spawn` (or `start`, which also accepts), `accept_connection`,
// `send_handshake`, then the worker kind's requests and replies, then
// `close_socket` and `wait_exit`. Every step that waits is bounded by a timeout
// (WorkerSpec::timeout unless the call gives its own) and fails with
// SimError::Kind::TimedOut instead of hanging.
//
// Process layout: the simulator forks a small "parent stand-in" process, which
// forks and execs the worker and reports the worker's pid, its wait status and
// any SIGTERM the worker sends to its parent (the worker signals its parent on
// a version mismatch, and the test process must survive that). The worker's
// standard output and error are read through pipes by a drain thread, so a
// chatty worker never blocks on a full pipe.
//
// Destroying a NodeSim kills a worker that is still running, reaps it and the
// stand-in, and removes its temporary directory. Job processes the worker
// left behind are not its children and are not waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/common/worker_info.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/duration.h"
#include "support/result.h"

namespace kex_e2e {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

struct WorkerSpec {
  std::filesystem::path binary;
  // The subcommand that starts the worker: "forgeling" or "runling".
  std::string program_word;
  // Passed as --node-impl-version when set.
  std::optional<std::string> node_version;
  // The worker's whole environment (NAME, VALUE); nothing else is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // The worker directory. Unset: a fresh "worker-dir" inside the simulator's
  // temporary directory. A given path is used as it is (it need not exist) and
  // is left in place afterwards.
  std::optional<std::filesystem::path> worker_dir;
  // Files (name, contents) written into the worker directory before the start.
  std::vector<std::pair<std::string, Bytes>> worker_dir_files;
  // Replaces the arguments after the program path. In each argument "{socket}"
  // and "{worker_dir}" are replaced by the two paths.
  std::optional<std::vector<std::string>> args;
  // Capture standard output and error (readable through stdout_text and
  // stderr_text); otherwise the worker shares ours.
  bool capture_output = true;
  // The default bound of every waiting step.
  Millis timeout{10'000};
};

// How the worker ended: an exit code or a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  static ExitStatus exited(int code) { return {code, std::nullopt}; }
  static ExitStatus killed_by(int signal) { return {std::nullopt, signal}; }
  // "exit status 1", "killed by signal 9 (SIGKILL)".
  std::string display() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SimError {
  enum class Kind {
    Spawn,         // the temporary directory, socket, pipes or fork failed
    TimedOut,      // a bounded wait ran out
    Closed,        // the peer closed the connection, or close_socket was called
    Io,            // a system call on the socket failed
    Decode,        // a reply did not decode
    WorkerExited,  // the worker ended (or failed to exec) before connecting
  };
  Kind kind;
  std::string text;

  // "timed out: waiting for a frame", ...
  std::string display() const;
};

template <class T>
using SimResult = kex::Result<T, SimError>;

// The path of a worker program built in this tree ("forgeling", "runling").
std::filesystem::path built_worker_path(std::string_view program);

// The handshake's security settings: fork mode with no confinement, and every
// part of the sandbox on.
inline const kex_common::SecurityStatus kNoSandbox{};
inline const kex_common::SecurityStatus kFullSandbox{true, true, true, true, true};

// Whether this kernel allows kFullSandbox: namespaces, Landlock and seccomp,
// asked of this build's forgeling. Where it refuses one the caller skips visibly.
bool full_sandbox_available();

class NodeSim {
 public:
  // Creates the temporary directory with the socket (bound and listening) and
  // the worker directory, and starts the worker. Fails when the binary is not
  // executable or a system call fails; the worker has not connected yet.
  static SimResult<NodeSim> spawn(WorkerSpec spec);
  // spawn, then accept_connection.
  static SimResult<NodeSim> start(WorkerSpec spec);

  NodeSim(NodeSim&&) noexcept;
  NodeSim& operator=(NodeSim&&) noexcept;
  NodeSim(const NodeSim&) = delete;
  NodeSim& operator=(const NodeSim&) = delete;
  ~NodeSim();

  // Waits for the worker to connect, then stops listening. Fails with
  // WorkerExited as soon as the worker ends without connecting.
  SimResult<void> accept_connection(std::optional<Millis> timeout = std::nullopt);

  // The first frame of every connection.
  SimResult<void> send_handshake(const kex_common::SecurityStatus& status);
  // One frame: the 8-byte little-endian length, then `body`.
  SimResult<void> send_frame(std::span<const std::uint8_t> body,
                             std::optional<Millis> timeout = std::nullopt);
  // Bytes as they are, without a frame around them (for truncated frames).
  SimResult<void> send_raw(std::span<const std::uint8_t> bytes, std::optional<Millis> timeout = std::nullopt);
  // One frame's body. Closed when the worker closes the connection, also
  // inside a frame (the text then says how far the frame had come).
  SimResult<Bytes> recv_frame(std::optional<Millis> timeout = std::nullopt);

  // Preparation protocol.
  SimResult<void> send_prepare_request(const kex_common::KexPrepData& request);
  // A frame decoded as Ok(ForgelingSuccess) or Err(PrepareError); a body that
  // does not decode is a Decode error with the codec's display text.
  SimResult<kex_common::HostReply> recv_prepare_reply(std::optional<Millis> timeout = std::nullopt);

  // Execution protocol, as raw frames: the handshake is the encoded
  // ExecutorParams; a request is the raw parameters frame, then a frame with
  // the TARNO duration. The reply comes through recv_frame.
  SimResult<void> send_execute_handshake(const kex_primitives::ExecutorParams& params);
  SimResult<void> send_execute_request(std::span<const std::uint8_t> params, kex::Duration timeout);

  // Closes our end of the connection; the worker sees the end of the stream.
  void close_socket();
  // Sends a signal to the worker if it has not ended yet.
  void signal_worker(int signal);
  // Waits for the worker to end, then briefly for the end of its output so
  // the captured text is complete.
  SimResult<ExitStatus> wait_exit(std::optional<Millis> timeout = std::nullopt);
  // Whether the worker has ended, without waiting.
  std::optional<ExitStatus> exit_status();

  // The captured output so far (empty when not captured).
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Waits until the captured standard error contains `needle`.
  bool wait_for_stderr(std::string_view needle, std::optional<Millis> timeout = std::nullopt);

  // Whether the worker sent SIGTERM to its parent so far.
  bool parent_got_sigterm();

  pid_t worker_pid() const;
  const std::filesystem::path& worker_dir() const;
  const std::filesystem::path& socket_path() const;
  bool socket_path_exists() const;

 private:
  struct State;
  explicit NodeSim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner goes; for a worker directory that outlives
// one simulator (forgeling writes "tmp-artifact", runling reads "artifact").
class TempDir {
 public:
  // Panics when the directory cannot be created.
  TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A preparation request for `code` with no executor parameters; the code hash
// is the BLAKE2-256 of the code.
kex_common::KexPrepData make_prep_request(Bytes code, kex_common::PrepareJobKind kind, kex::Duration timeout);

// Reads a whole file; panics when it cannot (a test fixture is missing).
Bytes read_file(const std::filesystem::path& path);

// Lower-case hex of bytes, and back (nullopt for odd lengths or non-hex).
std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace kex_e2e
