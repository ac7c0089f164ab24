/*
 * Tests the node simulator against a small fake worker whose behaviour is picked by the
 * KEX_FAKE_MODE variable. Most tests start a worker, send the security handshake, which has to
 * come first, and then exchange frames and compare what comes back or what the worker wrote to
 * stderr. Where the worker leaves before connecting, spawn and accept_connection are called
 * separately so that the failure can be examined. Inner blocks end a simulator early, so that the
 * code after them can check what its destruction removed, killed or left behind.
 */
#include "tests/e2e/node_sim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "codec/tarno.h"
#include "support/unique_fd.h"

namespace kex_e2e {
namespace {

using kex_common::SecurityStatus;

// The program word stays "forgeling" in all modes; only the variable changes what the worker does.
// The five seconds bound the waits that get no limit of their own, so a stuck worker fails a test
// instead of blocking it.
WorkerSpec fake_worker(std::string mode = "echo") {
  WorkerSpec spec;
  spec.binary = KEX_FAKE_WORKER;
  spec.program_word = "forgeling";
  spec.env = {{"KEX_FAKE_MODE", mode}};
  spec.timeout = Millis{5'000};
  return spec;
}

// Returns a NodeSim by value, so the ASSERT macros, which need a void function, can't be used. The
// failure is recorded with its reason first, as the abort ends the whole test program.
NodeSim start_or_fail(WorkerSpec spec) {
  auto sim = NodeSim::start(std::move(spec));
  if (!sim) {
    ADD_FAILURE() << sim.error().display();
    std::abort();
  }
  return std::move(*sim);
}

// After a simulator is gone, no child of the test process is left, not even a
// zombie.
void expect_no_children() {
  errno = 0;
  // With WNOHANG a running child gives 0 and a zombie gives its pid; only a process without
  // children gets -1 with ECHILD. Clearing errno first keeps an old ECHILD from passing the check.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(NodeSim, StartsTheWorkerWithTheNodesCommandLineAndNothingElse) {
  WorkerSpec spec = fake_worker();
  spec.node_version = "1.7.0";
  spec.env.push_back({"KEX_LOG", "trace"});
  std::filesystem::path temp_dir;
  {
    NodeSim sim = start_or_fail(spec);
    temp_dir = sim.socket_path().parent_path();
    ASSERT_TRUE(sim.send_handshake(SecurityStatus{}));
    // The worker writes this line after its arguments, its environment and "connected", so once it
    // has arrived the text compared below is complete.
    ASSERT_TRUE(sim.wait_for_stderr("handshake: ")) << sim.stderr_text();

    const std::string expected_args =
        "arg: " + spec.binary.string() +
        "\narg: forgeling\narg: --socket-path\narg: " + sim.socket_path().string() +
        "\narg: --worker-dir-path\narg: " + sim.worker_dir().string() +
        "\narg: --node-impl-version\narg: 1.7.0\n";
    const std::string expected_env = "env: KEX_FAKE_MODE=echo\nenv: KEX_LOG=trace\nconnected\n";
    // Compares the exact start of the output, so one extra argument, variable or line before
    // "connected" shifts the text and fails the test.
    EXPECT_EQ(sim.stderr_text().substr(0, expected_args.size() + expected_env.size()),
              expected_args + expected_env)
        << "no other variable and no descriptor beyond 0-2 may reach the worker";
    EXPECT_TRUE(std::filesystem::is_directory(sim.worker_dir()));
    EXPECT_FALSE(sim.socket_path_exists()) << "the worker removed it after connecting";
    EXPECT_EQ(sim.worker_dir().parent_path(), temp_dir);
  }
  // The socket and the worker directory both lay in this directory, and the end of the block above
  // must have removed it with everything inside.
  EXPECT_FALSE(std::filesystem::exists(temp_dir));
  expect_no_children();
}

TEST(NodeSim, CustomArgumentsAndFilesInTheWorkerDirectory) {
  WorkerSpec spec = fake_worker();
  // Given arguments take the place of the usual ones. {socket} and {worker_dir} are filled in,
  // also in the middle of an argument as in "x={worker_dir}". The worker still connects, so the
  // second --socket-path counts and not "nowhere".
  spec.args = std::vector<std::string>{"runling",       "--socket-path", "nowhere",
                                       "--socket-path", "{socket}",      "x={worker_dir}"};
  spec.worker_dir_files = {{"artifact", {1, 2, 3}}};
  NodeSim sim = start_or_fail(spec);
  EXPECT_EQ(read_file(sim.worker_dir() / "artifact"), (Bytes{1, 2, 3}));
  ASSERT_TRUE(sim.send_handshake(SecurityStatus{}));
  ASSERT_TRUE(sim.wait_for_stderr("handshake: "));
  EXPECT_NE(
      sim.stderr_text().find("arg: runling\narg: --socket-path\narg: nowhere\narg: --socket-path\narg: " +
                             sim.socket_path().string() + "\narg: x=" + sim.worker_dir().string() + "\n"),
      std::string::npos)
      << sim.stderr_text();
}

// A directory named by the caller must outlive the simulator, files included. The socket is kept
// out of it, in a directory of its own.
TEST(NodeSim, AGivenWorkerDirectoryIsUsedAndLeftInPlace) {
  TempDir shared;
  std::filesystem::path kept;
  {
    WorkerSpec spec = fake_worker();
    spec.worker_dir = shared.path() / "worker";
    spec.worker_dir_files = {{"artifact", {9}}};
    NodeSim sim = start_or_fail(spec);
    EXPECT_EQ(sim.worker_dir(), shared.path() / "worker");
    EXPECT_NE(sim.socket_path().parent_path(), shared.path() / "worker");
    kept = sim.worker_dir();
  }
  EXPECT_EQ(read_file(kept / "artifact"), Bytes{9});
  std::filesystem::path removed = shared.path();
  {
    // Moving a TempDir hands over the duty to delete: the directory goes when `gone` does,
    // although `shared` is still in scope.
    TempDir gone = std::move(shared);
  }
  EXPECT_FALSE(std::filesystem::exists(removed));
}

TEST(NodeSim, HandshakeAndFramesReachTheWorkerAndComeBack) {
  NodeSim sim = start_or_fail(fake_worker());
  SecurityStatus status;
  status.secure_validator_mode = true;
  status.can_do_secure_clone = true;
  ASSERT_TRUE(sim.send_handshake(status));
  ASSERT_TRUE(sim.wait_for_stderr("handshake: " + status.debug())) << sim.stderr_text();

  // Covers a frame with no body, the smallest body, and one far too large for a small fixed
  // buffer.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3'000'000}}) {
    Bytes body(size);
    // The pattern differs from byte to byte and wraps at 256 (index 20 gives 260, stored as 4), so
    // lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(sim.send_frame(body));
    auto back = sim.recv_frame();
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, body) << size;
  }

  // A frame sent in pieces is one frame to the worker.
  Bytes framed{3, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9};
  // A frame is an 8-byte length, low byte first, followed by the body; here the length is 3 and
  // the body 7, 8, 9. Cutting after 5 bytes splits the length itself, so the worker has to keep
  // reading until it is whole.
  ASSERT_TRUE(sim.send_raw(std::span(framed).first(5)));
  ASSERT_TRUE(sim.send_raw(std::span(framed).subspan(5)));
  EXPECT_EQ(sim.recv_frame().value(), (Bytes{7, 8, 9}));

  sim.close_socket();
  auto status_after = sim.wait_exit();
  ASSERT_TRUE(status_after) << status_after.error().display();
  // The fake worker treats the closed connection as a failed read and exits with 1, so this status
  // is the expected end and not a crash.
  EXPECT_EQ(*status_after, ExitStatus::exited(1));
  EXPECT_NE(sim.stderr_text().find("recv: failed to fill whole buffer"), std::string::npos);
  auto after_close = sim.recv_frame();
  ASSERT_FALSE(after_close);
  // After close_socket a receive must report Closed at once instead of waiting for its time limit.
  EXPECT_EQ(after_close.error().kind, SimError::Kind::Closed);
  EXPECT_FALSE(sim.send_frame(Bytes{1}));
}

TEST(NodeSim, ExecuteRequestIsARawParametersFrameThenADurationFrame) {
  NodeSim sim = start_or_fail(fake_worker());
  ASSERT_TRUE(sim.send_handshake(SecurityStatus{}));
  kex_primitives::ExecutorParams params{{kex_primitives::executor_param::MaxMemoryPages{32},
                                         kex_primitives::executor_param::EnableBulkMemory{}}};
  ASSERT_TRUE(sim.send_execute_handshake(params));
  ASSERT_TRUE(sim.send_execute_request(Bytes{0xde, 0xad}, kex::Duration(2, 5)));

  // Built with the same encoder the simulator can use, so this checks that the parameters form one
  // frame of their own, not how they are encoded.
  tarno::Output expected_params;
  kex_primitives::encode_executor_params(expected_params, params);
  EXPECT_EQ(sim.recv_frame().value(), expected_params);
  EXPECT_EQ(sim.recv_frame().value(), (Bytes{0xde, 0xad}));
  // The duration takes 12 bytes, low byte first: eight for the 2 and four for the 5.
  EXPECT_EQ(sim.recv_frame().value(), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
}

TEST(NodeSim, PrepareRequestsAndDecodedReplies) {
  NodeSim sim = start_or_fail(fake_worker("prepare"));
  ASSERT_TRUE(sim.send_handshake(SecurityStatus{}));

  ASSERT_TRUE(sim.send_prepare_request(make_prep_request(
      Bytes(10, 0), kex_common::PrepareJobKind::Compilation, kex::Duration::from_millis(1500))));
  auto ok = sim.recv_prepare_reply();
  ASSERT_TRUE(ok) << ok.error().display();
  kex_common::ForgelingSuccess expected;
  // In this mode the worker builds its reply from the request: the time limit of 1500 ms comes
  // back as CPU time and the code length of 10 as the allocation peak. Matching values show that
  // both fields arrived intact.
  expected.checksum.assign(64, 'a');
  expected.stats.cpu_time_elapsed = kex::Duration::from_millis(1500);
  expected.stats.memory_stats.peak_tracked_alloc = 10;
  EXPECT_EQ(kex_common::debug(*ok), kex_common::debug(kex_common::HostReply{expected}));

  ASSERT_TRUE(sim.send_prepare_request(
      make_prep_request(Bytes(3, 0), kex_common::PrepareJobKind::Prechecking, kex::Duration::from_secs(1))));
  auto err = sim.recv_prepare_reply();
  ASSERT_TRUE(err);
  EXPECT_EQ(kex_common::debug(*err), "Err(Prevalidation(\"prechecking 3 bytes\"))");

  // A reply that is not a HostReply is a decode error naming the bytes.
  NodeSim echo = start_or_fail(fake_worker());
  ASSERT_TRUE(echo.send_handshake(SecurityStatus{}));
  // The echo worker returns this byte unchanged, which gives recv_prepare_reply a complete frame
  // with an invalid body.
  ASSERT_TRUE(echo.send_frame(Bytes{7}));
  auto bad = echo.recv_prepare_reply();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SimError::Kind::Decode);
  EXPECT_NE(bad.error().text.find("HostReply 07: "), std::string::npos) << bad.error().text;
}

TEST(NodeSim, EveryWaitIsBoundedAndAHungWorkerIsKilled) {
  pid_t worker;
  {
    NodeSim sim = start_or_fail(fake_worker("hang"));
    worker = sim.worker_pid();
    ASSERT_TRUE(sim.wait_for_stderr("connected"));

    auto frame = sim.recv_frame(Millis{100});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, SimError::Kind::TimedOut);

    // The worker reads nothing, so a large frame fills the socket buffers.
    auto send = sim.send_frame(Bytes(16 << 20), Millis{200});
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().kind, SimError::Kind::TimedOut);

    auto exit = sim.wait_exit(Millis{100});
    ASSERT_FALSE(exit);
    EXPECT_EQ(exit.error().kind, SimError::Kind::TimedOut);
    // A wait that timed out must not kill the worker or record a status. The killing happens when
    // the simulator is destroyed at the end of this block.
    EXPECT_FALSE(sim.exit_status());
  }
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still count
  // as existing, so -1 means that the worker was also reaped.
  EXPECT_EQ(kill(worker, 0), -1);
  expect_no_children();
}

TEST(NodeSim, SignalsAndEarlyExitsAreReported) {
  {
    NodeSim sim = start_or_fail(fake_worker("hang"));
    sim.signal_worker(SIGTERM);
    EXPECT_EQ(sim.wait_exit().value(), ExitStatus::killed_by(SIGTERM));
    EXPECT_EQ(ExitStatus::killed_by(SIGTERM).display(), "killed by signal 15 (SIGTERM)");
  }
  {
    // The worker's SIGTERM to its parent reaches the stand-in, not the test.
    NodeSim sim = start_or_fail(fake_worker("sigterm-parent"));
    EXPECT_EQ(sim.wait_exit().value(), ExitStatus::exited(1));
    EXPECT_TRUE(sim.parent_got_sigterm());
  }
  {
    // Uses spawn because this worker exits before connecting, which start_or_fail would turn into
    // an abort.
    auto sim = NodeSim::spawn(fake_worker("no-connect"));
    ASSERT_TRUE(sim);
    // The long limit makes the point: the call must end because the worker did, with WorkerExited,
    // and not by running out of time.
    auto accepted = sim->accept_connection(Millis{60'000});
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind, SimError::Kind::WorkerExited);
    EXPECT_NE(accepted.error().text.find("exit status 3"), std::string::npos) << accepted.error().text;
    EXPECT_EQ(sim->wait_exit().value(), ExitStatus::exited(3));
    EXPECT_EQ(sim->stdout_text(), "leaving early\n");
    EXPECT_FALSE(sim->parent_got_sigterm());
    // The worker removes the socket path after connecting, and this one never got that far.
    EXPECT_TRUE(sim->socket_path_exists());
  }
  {
    // The end already seen by an earlier call still ends the wait at once.
    auto sim = NodeSim::spawn(fake_worker("no-connect"));
    ASSERT_TRUE(sim);
    // Collects the exit status first, so accept_connection has to rely on the stored result, as
    // there is no new exit to notice.
    EXPECT_EQ(sim->wait_exit().value(), ExitStatus::exited(3));
    auto accepted = sim->accept_connection(Millis{60'000});
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind, SimError::Kind::WorkerExited);
  }
  expect_no_children();
}

TEST(NodeSim, AMissingBinaryFailsToSpawn) {
  WorkerSpec spec = fake_worker();
  spec.binary = "/nonexistent/forgeling";
  auto sim = NodeSim::spawn(spec);
  ASSERT_FALSE(sim);
  // The failed exec is reported by spawn itself with the system's error name, not later as a
  // worker that exited early.
  EXPECT_EQ(sim.error().kind, SimError::Kind::Spawn);
  EXPECT_NE(sim.error().text.find("ENOENT"), std::string::npos) << sim.error().text;
}

TEST(NodeSim, SimulatorsRunningTogetherDoNotHoldEachOthersConnections) {
  // Descriptors held elsewhere in the test push the simulators' ones up, where
  // a child that keeps what it inherited would keep them too.
  std::vector<kex::UniqueFd> others;
  for (int i = 0; i < 8; ++i) others.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  NodeSim first = start_or_fail(fake_worker());
  NodeSim second = start_or_fail(fake_worker());
  ASSERT_TRUE(first.send_handshake(SecurityStatus{}));
  ASSERT_TRUE(second.send_handshake(SecurityStatus{}));
  // The second worker is still running here. Had it inherited a copy of this socket, the first
  // worker would never see the connection end, and the wait below would time out.
  first.close_socket();
  auto exit = first.wait_exit();
  ASSERT_TRUE(exit) << exit.error().display() << " (a copy of the socket elsewhere hides its end)";
  EXPECT_EQ(*exit, ExitStatus::exited(1));
  ASSERT_TRUE(second.send_frame(Bytes{5}));
  EXPECT_EQ(second.recv_frame().value(), Bytes{5});
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0x7f}), "00ab7f");
  // Upper and lower case are both read, though to_hex writes lower case only. Empty text is valid
  // and gives no bytes, while "abc" fails for its odd length and "zz" for its characters.
  EXPECT_EQ(from_hex("00AB7f"), (Bytes{0x00, 0xab, 0x7f}));
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace kex_e2e
