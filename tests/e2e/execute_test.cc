// runling end to end: the execution handshake and requests through the node
// simulator, with artifacts that forgeling prepared in the same directory.
#include <filesystem>

#include "node/core/kex/runling/execute_messages.h"
#include "tests/e2e/e2e_util.h"

namespace kex_e2e {
namespace {

using namespace kex_common;
using namespace kex_primitives;

// Runs one request and returns the response in its debug form. A failure is returned as text with
// the stage in front ("send", "recv" or "decode"), so a comparison in the test shows where the
// exchange broke. The reply is read before returning, which keeps the next request from picking up
// an old one.
std::string ask_execute(NodeSim& sim, kex::Duration timeout) {
  if (auto sent = sim.send_execute_request(Bytes{1, 2, 3}, timeout); !sent)
    return "send: " + sent.error().display();
  auto body = sim.recv_frame();
  if (!body) return "recv: " + body.error().display();
  auto response = kex_runling::decode_execute_response(*body);
  if (!response) return "decode: " + response.error().display();
  return kex_runling::debug(*response);
}

// Prepares a fixture with forgeling and leaves it as "artifact" in `dir`.
void prepare_artifact_into(const std::filesystem::path& dir, const std::string& fixture = "minimal") {
  auto spec = worker_spec("forgeling");
  spec.worker_dir = dir;
  auto sim = start_or_fail(spec);
  ASSERT_TRUE(sim.send_handshake(kNoSandbox));
  ASSERT_TRUE(sim.send_prepare_request(
      make_prep_request(read_file(std::string(KEX_E2E_TESTDATA_DIR) + "/" + fixture + ".wasm"),
                        PrepareJobKind::Compilation, kex::Duration::from_secs(10))));
  auto reply = sim.recv_prepare_reply();
  // The success reply has to be read before the rename below, because it is what tells that
  // tmp-artifact has been written.
  ASSERT_TRUE(reply && std::holds_alternative<ForgelingSuccess>(*reply));
  // The rename replaces an artifact that is already there, so a second call swaps the fixture
  // under a running worker.
  std::filesystem::rename(dir / "tmp-artifact", dir / "artifact");  // the node's step
}

TEST(Execute, RequestsAgainstPreparedAndMissingArtifacts) {
  TempDir dir;
  for (const auto& status : {kNoSandbox, kFullSandbox}) {
    if (status.can_do_secure_clone && !full_sandbox_available()) {
      std::cerr << "SKIPPED: the clone path needs the full sandbox, which this kernel refuses\n";
      continue;
    }
    // Both rounds share `dir`, and the first leaves the "sample" artifact behind. Without this the
    // second round would not see a missing file. In the first round there is nothing to remove,
    // which is not an error.
    std::filesystem::remove(dir.path() / "artifact");
    auto spec = worker_spec("runling");
    spec.worker_dir = dir.path();
    auto sim = start_or_fail(spec);
    ASSERT_TRUE(sim.send_handshake(status));
    // runling needs this second handshake before its first request; forgeling takes requests right
    // after the common one.
    ASSERT_TRUE(sim.send_execute_handshake(ExecutorParams{}));
    EXPECT_EQ(ask_execute(sim, kex::Duration::from_secs(10)),
              "InternalError(CouldNotOpenFile(\"No such file or directory (os error 2)\"))")
        << "the worker answers and goes on";
    // The execution worker keeps running meanwhile and finds the new file on its next request, so
    // the artifact is opened per request and not once at the start.
    prepare_artifact_into(dir.path());
    // rfind with position 0 tests for a prefix: it gives 0 on a match at the start and npos
    // otherwise. The details after the prefix are left open.
    EXPECT_EQ(ask_execute(sim, kex::Duration::from_secs(10)).rfind("InvalidCandidate(\"", 0), 0u)
        << "the minimal module's output is not a validation result";
    prepare_artifact_into(dir.path(), "sample");
    // The comparison below ends at "duration: ", since the measured time differs from run to run.
    std::string ok = ask_execute(sim, kex::Duration::from_secs(10));
    EXPECT_EQ(
        ok.rfind("Ok { result_descriptor: ValidationResult { head_data: HeadData([100, 101, 109, 111]), "
                 "new_validation_code: None, upward_messages: BoundedVec([], 16384), horizontal_messages: "
                 "BoundedVec([], 16384), processed_downward_messages: 7, hrmp_watermark: 42 }, duration: ",
                 0),
        0u)
        << ok;
    // The artifact that has just succeeded now runs out of time, so the limit alone makes the
    // difference. The worker survives this too and ends when the socket closes.
    EXPECT_EQ(ask_execute(sim, kex::Duration{}), "JobTimedOut");
    sim.close_socket();
    auto exit = sim.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, ExitStatus::exited(1));
  }
}

TEST(Execute, UndecodableFramesEndTheWorker) {
  // The duration case first sends a valid handshake and a parameter frame, so that the worker gets
  // as far as the duration. That frame holds eight bytes of seconds, all zero, and four of
  // nanoseconds in little-endian order: 0x3B9ACA00 is 1,000,000,000, one more than the largest
  // valid fraction of 999,999,999.
  struct Case {
    const char* what;
    std::function<void(NodeSim&)> send;
    std::string quit_text;
  } cases[] = {
      {"handshake", [](NodeSim& s) { (void)s.send_frame(Bytes{0x04}); },
       "execute kex recv_execute_handshake: failed to decode Handshake"},
      {"duration",
       [](NodeSim& s) {
         (void)s.send_execute_handshake(ExecutorParams{});
         (void)s.send_frame(Bytes{1});
         (void)s.send_frame(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xCA, 0x9A, 0x3B});
       },
       "execute kex recv_request: failed to decode duration"},
  };
  for (const auto& c : cases) {
    // A bad frame ends the worker, so each case starts a new one.
    auto sim = start_or_fail(worker_spec("runling"));
    ASSERT_TRUE(sim.send_handshake(kNoSandbox));
    c.send(sim);
    auto exit = sim.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, ExitStatus::exited(1)) << c.what;
    // The exit status is the same for both cases; the quit text shows which decoding step failed.
    EXPECT_TRUE(contains(sim.stderr_text(), "quitting kex worker (execute): " + c.quit_text))
        << sim.stderr_text();
  }
}

}  // namespace
}  // namespace kex_e2e
