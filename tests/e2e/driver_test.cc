// The worker driver of both programs through the node simulator: connection,
// handshake, version check, environment check, the sandbox, and how a worker
// quits. The sandbox cases use a probe worker built on the same driver that
// answers questions from inside the confined process.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "tests/e2e/e2e_util.h"

namespace kex_e2e {

namespace {

using kex_common::SecurityStatus;

// Sends one command as a frame and waits for one frame back, so questions and answers stay paired.
// Transport errors come back as text instead of failing here: if the worker dies before it
// replies, the caller gets "no reply: ..." and its EXPECT_EQ prints that next to the expected
// answer.
std::string ask(NodeSim& sim, const std::string& command) {
  auto sent =
      sim.send_frame(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  if (!sent) return "send failed: " + sent.error().display();
  auto reply = sim.recv_frame();
  if (!reply) return "no reply: " + reply.error().display();
  return std::string(reply->begin(), reply->end());
}

// The binary is the same for both programs; `word` decides which of them the probe acts as, and so
// which confinement it gets. The one-byte file "present" gives the read and remove commands
// something that exists, so a refusal cannot be mistaken for a missing file.
WorkerSpec probe_spec(const std::string& word) {
  WorkerSpec spec;
  spec.binary = KEX_SANDBOX_PROBE_WORKER;
  spec.program_word = word;
  spec.worker_dir_files = {{"present", {'x'}}};
  return spec;
}

TEST(Driver, QuitsWhenTheNodeGoesAwayAndRemovesTheSocketPath) {
  for (const auto& word : worker_programs()) {
    auto sim = start_or_fail(worker_spec(word));
    ASSERT_TRUE(sim.send_handshake(kNoSandbox));
    // The worker is left waiting for its next frame, so the closed stream reaches it as a short
    // read, which is the "failed to fill whole buffer" expected below.
    sim.close_socket();
    auto status = sim.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_FALSE(sim.socket_path_exists()) << word;
    EXPECT_EQ(*status, ExitStatus::exited(1));
    std::string kind = word == "forgeling" ? "prepare" : "execute";
    // Standard error is a pipe, and the line still carries its colours.
    EXPECT_TRUE(contains(sim.stderr_text(),
                         "\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mveltrane::kex-common\x1b[0m\x1b[2m:\x1b[0m "
                         "quitting kex worker (" +
                             kind + "): failed to fill whole buffer"))
        << sim.stderr_text();
  }
}

TEST(Driver, BadHandshakeEndsTheWorker) {
  auto sim = start_or_fail(worker_spec("forgeling"));
  // SecurityStatus has five flags of one byte each, so the length is right and the value is what
  // fails: the third byte, 0x07, is neither 0 nor 1.
  ASSERT_TRUE(sim.send_frame(Bytes{0x01, 0x00, 0x07, 0x00, 0x00}));
  auto status = sim.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(1));
  EXPECT_TRUE(contains(sim.stderr_text(),
                       "recv_worker_handshake: failed to decode WorkerHandshake: Could not decode "
                       "`WorkerHandshake::security_status`"))
      << sim.stderr_text();
}

TEST(Driver, VersionCheck) {
  struct Case {
    std::optional<std::string> node_version;
    bool mismatch;
  } cases[] = {{std::nullopt, false}, {"1.7.0", false}, {"1.7", true}, {"1.7.0.1", true}};
  for (const auto& word : worker_programs()) {
    const std::string kind = word == "forgeling" ? "prepare" : "execute";
    for (const auto& c : cases) {
      auto spec = worker_spec(word);
      spec.node_version = c.node_version;
      // start_or_fail would abort the test program if no connection came, so this test spawns the
      // worker and accepts separately. A mismatched worker has to end without the test accepting
      // anything.
      auto sim = NodeSim::spawn(spec);
      ASSERT_TRUE(sim);
      if (c.mismatch) {
        auto status = sim->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, ExitStatus::exited(1));
        // Besides quitting, the worker signals its parent, which is how the node learns that it
        // must restart.
        EXPECT_TRUE(sim->parent_got_sigterm());
        EXPECT_TRUE(contains(sim->stderr_text(),
                             "Node and worker version mismatch, node needs restarting, forcing shutdown"));
        EXPECT_TRUE(contains(sim->stderr_text(), "quitting kex worker (" + kind + "): Version mismatch"));
        continue;
      }
      // An accepted connection shows that the worker got past the version check, so the missing
      // SIGTERM is not just a signal that has yet to arrive.
      ASSERT_TRUE(sim->accept_connection()) << word << " " << c.node_version.value_or("none");
      EXPECT_FALSE(sim->parent_got_sigterm());
    }
  }
}

TEST(Driver, UnreadableWorkerDirEndsTheWorkerBeforeConnecting) {
  auto spec = worker_spec("forgeling");
  spec.worker_dir = "/nonexistent/kex-worker-dir";
  auto sim = NodeSim::spawn(spec);
  ASSERT_TRUE(sim);
  auto status = sim->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(1));
  EXPECT_TRUE(
      contains(sim->stderr_text(), "Could not read worker dir: No such file or directory (os error 2)"));
  // A worker that connects removes the socket path, as the first test checks, so a path that is
  // still there shows that it stopped earlier.
  EXPECT_TRUE(sim->socket_path_exists()) << "no connection was made";
}

TEST(Driver, EnvironmentCheckQuitsOnlyInSecureMode) {
  for (const auto& word : worker_programs()) {
    const std::string kind = word == "forgeling" ? "prepare" : "execute";
    for (bool secure : {false, true}) {
      auto spec = worker_spec(word);
      spec.env = {{"KEX_LOG", "info"}, {"LEAKED_SECRET", "s3cret-value"}};
      auto sim = start_or_fail(spec);
      // The first flag is secure mode and the other four stay off, so no sandbox step can end the
      // worker and the test runs on kernels without one.
      ASSERT_TRUE(sim.send_handshake(SecurityStatus{secure, false, false, false, false}));
      // The variable's name is logged in both modes. Waiting for it before the socket is closed
      // makes sure that the environment check has run, and that the lenient worker did not quit
      // for the closed stream first.
      EXPECT_TRUE(sim.wait_for_stderr("key=LEAKED_SECRET")) << sim.stderr_text();
      if (!secure) sim.close_socket();  // the worker goes on serving until the node leaves
      auto status = sim.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, ExitStatus::exited(1));
      const std::string reason =
          secure ? "not all env vars were cleared when spawning the process" : "failed to fill whole buffer";
      // Both modes end with status 1, so the quit line is what tells a refusal by the environment
      // check from an ordinary end of stream.
      EXPECT_TRUE(contains(sim.stderr_text(), "quitting kex worker (" + kind + "): " + reason))
          << sim.stderr_text();
      EXPECT_FALSE(contains(sim.stderr_text(), "s3cret-value")) << "values are never logged";
    }
  }
}

TEST(Sandbox, PreparationWorkerConfinedToWritingItsDirectory) {
  if (!full_sandbox_available()) GTEST_SKIP() << "SKIPPED: this kernel does not allow the full sandbox";
  // Jobs are started by clone in one round and by fork in the other, and the answers must be the
  // same in both.
  for (bool clone : {true, false}) {
    auto sim = start_or_fail(probe_spec("forgeling"));
    SecurityStatus status = kFullSandbox;
    status.can_do_secure_clone = clone;
    ASSERT_TRUE(sim.send_handshake(status));
    // The order of the questions matters: "present" is read before it is removed, "from-job" is
    // created before a job tries to remove it, and the worker's own socket call comes last because
    // it is fatal.
    EXPECT_EQ(ask(sim, "info"), "/");
    EXPECT_EQ(ask(sim, "list"), "") << "listing a directory is not among the rights";
    EXPECT_EQ(ask(sim, "create tmp-artifact"), "ok");
    EXPECT_EQ(ask(sim, "read present"), "EACCES") << "the preparation worker may not read";
    EXPECT_EQ(ask(sim, "mkdir sub"), "EACCES") << "only regular files may be created";
    EXPECT_EQ(ask(sim, "job-create from-job"), "ok") << "jobs see the worker directory as /";
    EXPECT_EQ(ask(sim, "job-read present"), "EACCES");
    EXPECT_EQ(ask(sim, "job-remove from-job"), "EACCES") << "a job may not remove files";
    EXPECT_EQ(ask(sim, "remove present"), "ok") << "the worker replaces what lies at tmp-artifact";
    // The filter kills the job alone; the worker lives on and reports the signal that ended it.
    EXPECT_EQ(ask(sim, "job-socket"), "signal SYS");
    // Seen from outside, the files made at the confined root lie in the worker directory, which
    // shows that this directory became the root. The refused "sub" must have left nothing behind.
    EXPECT_TRUE(std::filesystem::exists(sim.worker_dir() / "tmp-artifact"));
    EXPECT_TRUE(std::filesystem::exists(sim.worker_dir() / "from-job"));
    EXPECT_FALSE(std::filesystem::exists(sim.worker_dir() / "present"));
    EXPECT_FALSE(std::filesystem::exists(sim.worker_dir() / "sub"));
    // The answer is dropped because the worker is killed inside the call and cannot reply; its
    // exit status below carries the result.
    ask(sim, "socket");
    auto exit = sim.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, ExitStatus::killed_by(SIGSYS));
  }
}

TEST(Sandbox, ExecutionWorkerSeesAReadOnlyRoot) {
  if (!full_sandbox_available()) GTEST_SKIP() << "SKIPPED: this kernel does not allow the full sandbox";
  auto sim = start_or_fail(probe_spec("runling"));
  ASSERT_TRUE(sim.send_handshake(kFullSandbox));
  EXPECT_EQ(ask(sim, "info"), "/");
  EXPECT_EQ(ask(sim, "read present"), "ok");
  std::string created = ask(sim, "create new-file");
  // The read-only root answers EROFS and Landlock answers EACCES. Either refusal will do, so the
  // test does not depend on which one the kernel reports.
  EXPECT_TRUE(created == "EROFS" || created == "EACCES") << created;
  EXPECT_EQ(ask(sim, "job-read present"), "ok") << "jobs see the worker directory as /";
  std::string job_created = ask(sim, "job-create job-file");
  EXPECT_TRUE(job_created == "EROFS" || job_created == "EACCES") << job_created;
  EXPECT_EQ(ask(sim, "job-socket"), "signal SYS");
  // The error codes come from the confined side, so the directory is also checked from outside for
  // files that were created after all.
  EXPECT_FALSE(std::filesystem::exists(sim.worker_dir() / "new-file"));
  EXPECT_FALSE(std::filesystem::exists(sim.worker_dir() / "job-file"));
}

// A job whose code has broken out of the engine must not get hold of its
// worker, which holds the node's connection: in the fork path the worker is
// its parent, of the same user, and only Landlock keeps a job from tracing it.
TEST(Sandbox, NoJobCanTraceItsWorker) {
  if (!full_sandbox_available()) GTEST_SKIP() << "SKIPPED: this kernel does not allow the full sandbox";
  for (const std::string program : {"forgeling", "runling"}) {
    for (bool clone : {true, false}) {
      auto sim = start_or_fail(probe_spec(program));
      SecurityStatus status = kFullSandbox;
      // Only the way jobs are started changes; Landlock stays on in both rounds. In the fork round
      // EPERM means that the worker was found and the trace was refused.
      status.can_do_secure_clone = clone;
      ASSERT_TRUE(sim.send_handshake(status));
      // A cloned job does not even see its worker in its PID namespace.
      EXPECT_EQ(ask(sim, "job-trace-worker"), clone ? "ESRCH" : "EPERM")
          << program << (clone ? ", clone" : ", fork");
    }
  }
}

TEST(Sandbox, WithoutFlagsNothingIsConfined) {
  auto sim = start_or_fail(probe_spec("runling"));
  ASSERT_TRUE(sim.send_handshake(kNoSandbox));
  // The root was not changed, so the worker reports the real path of its directory instead of "/".
  EXPECT_EQ(ask(sim, "info"), sim.worker_dir().string());
  // The same command kills a worker that runs under the seccomp filter.
  EXPECT_EQ(ask(sim, "socket"), "ok");
  // Names are given relative to the root, as in the confined cases. Here that is the real root, so
  // a directory /tmp/w is written as tmp/w/made, without its leading slash.
  EXPECT_EQ(ask(sim, "create " + sim.worker_dir().string().substr(1) + "/made"), "ok");
}

TEST(Sandbox, FailedChangeOfRootEndsTheWorkerEvenOutsideSecureMode) {
  auto spec = probe_spec("forgeling");
  spec.worker_dir = "/";  // pivot_root refuses the current root
  // The directory is now the machine's real root, where the probe's "present" file must not be
  // written.
  spec.worker_dir_files.clear();
  auto sim = start_or_fail(spec);
  // Secure mode is off and the fourth flag, the change of root, is the only one set, so no other
  // step can be what ends the worker. It connects normally and fails after this handshake.
  ASSERT_TRUE(sim.send_handshake(SecurityStatus{false, false, false, true, false}));
  auto status = sim.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(1));
  // The expected text stops after "pivot_root: ", which leaves the system's own error wording out
  // of the comparison.
  EXPECT_TRUE(contains(sim.stderr_text(), "Could not change root to be the worker cache path: pivot_root: "))
      << sim.stderr_text();
}

}  // namespace
}  // namespace kex_e2e
