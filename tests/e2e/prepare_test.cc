// forgeling end to end: requests through the node simulator, in the clone and
// the fork paths, checked against what a node sees.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "node/core/kex/common/frame_io.h"
#include "tests/e2e/e2e_util.h"

namespace kex_e2e {
namespace {

using namespace kex_common;
using namespace kex_primitives;
using namespace kex_common::prepare_error;

Bytes fixture(const char* name) {
  return read_file(std::string(KEX_E2E_TESTDATA_DIR) + "/" + name + ".wasm");
}
Bytes minimal_module() { return fixture("minimal"); }

// The children of `pid` that are zombies.
int zombie_children(pid_t pid) {
  int zombies = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries of /proc that aren't processes have no such line, and a process may end between the
    // listing and the read. Both are passed over.
    if (!std::getline(stat, line)) continue;
    // The second field is the command name in parentheses, which may itself contain spaces and
    // ')'. Searching from the end finds the one that closes it: in "12 (a) b) Z 7" the scan starts
    // at "Z 7", giving the state and the parent's pid.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z')
      ++zombies;
  }
  return zombies;
}

// An independent BLAKE3 of a file, by Debian's b3sum.
std::optional<std::string> b3sum(const std::filesystem::path& file) {
  // --no-names leaves just the hash on the line, so it can be compared with a reply's checksum
  // directly.
  std::string cmd = "b3sum --no-names " + file.string() + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[128] = {};
  bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  // popen succeeds as soon as the shell starts, so a missing b3sum or an unreadable file shows
  // only as empty output, and nullopt stands for both.
  if (!got) return std::nullopt;
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Path {
  const char* name;
  SecurityStatus status;
};

// The fork path is always tested. Where the kernel refuses the full sandbox the clone path is left
// out with a note on stderr, so such a run passes having covered one path only.
std::vector<Path> job_paths() {
  std::vector<Path> paths{{"fork", kNoSandbox}};
  if (full_sandbox_available()) {
    paths.push_back({"clone in the full sandbox", kFullSandbox});
  } else {
    std::cerr << "SKIPPED: the clone path needs the full sandbox, which this kernel refuses\n";
  }
  return paths;
}

// All steps go to the same worker, with failures placed between successes. That a later step gets
// its proper reply shows that a refused, timed-out or memory-starved job didn't harm the worker.
TEST(Prepare, RequestsInARowOnOneWorker) {
  for (const auto& path : job_paths()) {
    auto sim = start_or_fail(worker_spec("forgeling"));
    ASSERT_TRUE(sim.send_handshake(path.status));
    const auto tmp = sim.worker_dir() / "tmp-artifact";

    struct Step {
      const char* what;
      KexPrepData request;
      // An ASSERT inside a check leaves only that function, so the loop still goes on to its own
      // checks and the next step.
      std::function<void(const HostReply&)> check;
    };
    auto with_params = [](KexPrepData d, ExecutorParams p) {
      d.executor_params = std::move(p);
      return d;
    };
    const auto ten_s = kex::Duration::from_secs(10);
    Step steps[] = {
        {"compilation", make_prep_request(minimal_module(), PrepareJobKind::Compilation, ten_s),
         [&](const HostReply& r) {
           auto* ok = std::get_if<ForgelingSuccess>(&r);
           ASSERT_NE(ok, nullptr) << debug(r);
           EXPECT_EQ(ok->checksum.size(), 64u);
           // Hashes the file the worker left behind, so the checksum in the reply is tested
           // against the bytes on disk and not against the worker's own arithmetic.
           auto independent = b3sum(tmp);
           ASSERT_TRUE(independent) << "b3sum is installed by scripts/setup";
           EXPECT_EQ(ok->checksum, *independent);
           EXPECT_TRUE(ok->stats.memory_stats.memory_tracker_stats.has_value());
           EXPECT_TRUE(ok->stats.memory_stats.max_rss.has_value());
#ifndef KEX_SANITIZE_BUILD  // a sanitizer build has no tracking allocator
           EXPECT_GT(ok->stats.memory_stats.peak_tracked_alloc, 0u);
#endif
         }},
        {"not WebAssembly",
         make_prep_request(Bytes{'h', 'e', 'l', 'l', 'o', '!', '!', '!'}, PrepareJobKind::Compilation, ten_s),
         [](const HostReply& r) {
           auto* e = std::get_if<PrepareError>(&r);
           ASSERT_NE(e, nullptr) << debug(r);
           EXPECT_TRUE(std::holds_alternative<Prevalidation>(*e)) << debug(r);
         }},
        {"timeout of zero", make_prep_request(minimal_module(), PrepareJobKind::Compilation, kex::Duration{}),
         [](const HostReply& r) { EXPECT_EQ(debug(r), "Err(TimedOut)"); }},
#ifndef KEX_SANITIZE_BUILD  // a sanitizer build has no tracking allocator
        {"one byte of memory",
         with_params(make_prep_request(minimal_module(), PrepareJobKind::Prechecking, ten_s),
                     ExecutorParams{{executor_param::PrecheckingMaxMemory{1}}}),
         [](const HostReply& r) { EXPECT_EQ(debug(r), "Err(OutOfMemory)"); }},
#endif
        {"prechecking", make_prep_request(minimal_module(), PrepareJobKind::Prechecking, ten_s),
         [](const HostReply& r) { EXPECT_TRUE(std::holds_alternative<ForgelingSuccess>(r)) << debug(r); }},
    };
    for (auto& step : steps) {
      // Clears the file of the step before; otherwise an old artifact would make a failed request
      // look as if it had written one.
      std::filesystem::remove(tmp);
      ASSERT_TRUE(sim.send_prepare_request(step.request)) << step.what;
      auto reply = sim.recv_prepare_reply();
      ASSERT_TRUE(reply) << path.name << ", " << step.what << ": " << reply.error().display() << "\n"
                         << sim.stderr_text();
      step.check(*reply);
      // The file must exist exactly when the reply is a success. That holds for prechecking too,
      // and an error must leave nothing behind.
      EXPECT_EQ(std::filesystem::exists(tmp), std::holds_alternative<ForgelingSuccess>(*reply)) << step.what;
      // Looked at right after the reply, so the worker must have reaped its job process before
      // answering.
      EXPECT_EQ(zombie_children(sim.worker_pid()), 0) << step.what;
    }
    sim.close_socket();
    auto exit = sim.wait_exit();
    ASSERT_TRUE(exit);
    // Status 1 is how forgeling ends when the node closes the connection, even after it has served
    // every request.
    EXPECT_EQ(*exit, ExitStatus::exited(1));
  }
}

// Puts something in the way at the artifact's path before the worker starts. A FIFO could block a
// plain open, and a link would lead the write to a file outside the worker directory.
TEST(Prepare, WhateverLiesAtTmpArtifactIsReplacedNotWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& tmp, const std::filesystem::path& outside)> place;
  } cases[] = {
      {"FIFO", [](const auto& tmp, const auto&) { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
      {"symlink",
       [](const auto& tmp, const auto& outside) { std::filesystem::create_symlink(outside, tmp); }},
      {"hard link",
       [](const auto& tmp, const auto& outside) { std::filesystem::create_hard_link(outside, tmp); }},
  };
  for (const auto& path : job_paths()) {
    for (const auto& c : cases) {
      TempDir worker_dir, elsewhere;
      const auto tmp = worker_dir.path() / "tmp-artifact", outside = elsewhere.path() / "kept";
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // `place` makes a link to the file.
      std::ofstream(outside) << "not yours";
      c.place(tmp, outside);
      auto spec = worker_spec("forgeling");
      // The directory is supplied by the test because the obstacle must already be there when the
      // worker starts. It is declared before the simulator and so is deleted after it.
      spec.worker_dir = worker_dir.path();
      auto sim = start_or_fail(spec);
      ASSERT_TRUE(sim.send_handshake(path.status));
      ASSERT_TRUE(sim.send_prepare_request(
          make_prep_request(minimal_module(), PrepareJobKind::Compilation, kex::Duration::from_secs(10))));
      auto reply = sim.recv_prepare_reply();
      ASSERT_TRUE(reply) << path.name << ", " << c.what << ": " << reply.error().display();
      auto* ok = std::get_if<ForgelingSuccess>(&*reply);
      ASSERT_NE(ok, nullptr) << path.name << ", " << c.what << ": " << debug(*reply);
      // b3sum returns an optional, and an empty one never equals a checksum, so a missing tool
      // fails here as well.
      EXPECT_EQ(b3sum(tmp), ok->checksum) << path.name << ", " << c.what;
      EXPECT_EQ(std::filesystem::status(tmp).type(), std::filesystem::file_type::regular);
      // A count of 1 proves that the artifact is a new file. Had the old hard link been reused,
      // the count would be 2, shared with `outside`.
      EXPECT_EQ(std::filesystem::hard_link_count(tmp), 1u);
      std::ifstream kept(outside);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not yours")
          << path.name << ", " << c.what;
    }
  }
}

// Covers refusals at two stages, reported as Prevalidation and Preparation. The reason inside is
// already quoted text and is quoted again when printed, which explains the doubled escapes.
TEST(Prepare, CodeTheNodesRulesRefuse) {
  struct Case {
    const char* fixture;
    std::string expected;
  } cases[] = {
      {"sign_extension",
       "Err(Prevalidation(\"Other(\\\"cannot deserialize module: UnknownOpcode(192)\\\")\"))"},
      {"no_memory", "Err(Preparation(\"Other(\\\"no memory section found\\\")\"))"},
  };
  auto sim = start_or_fail(worker_spec("forgeling"));
  ASSERT_TRUE(sim.send_handshake(kNoSandbox));
  for (const auto& c : cases) {
    ASSERT_TRUE(sim.send_prepare_request(
        make_prep_request(fixture(c.fixture), PrepareJobKind::Compilation, kex::Duration::from_secs(10))));
    auto reply = sim.recv_prepare_reply();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(debug(*reply), c.expected) << c.fixture;
  }
}

TEST(Prepare, OutOfMemoryReplyIsTheFixedFrame) {
#ifdef KEX_SANITIZE_BUILD
  GTEST_SKIP() << "SKIPPED: a sanitizer build has no tracking allocator";
#endif
  auto sim = start_or_fail(worker_spec("forgeling"));
  ASSERT_TRUE(sim.send_handshake(kNoSandbox));
  auto request =
      make_prep_request(minimal_module(), PrepareJobKind::Compilation, kex::Duration::from_secs(10));
  request.executor_params.params = {executor_param::PrecheckingMaxMemory{1}};
  // Sent and received as plain frames, so that the exact reply bytes are compared and not their
  // decoded form.
  ASSERT_TRUE(sim.send_frame(encode_kex_prep_data(request)));
  auto body = sim.recv_frame();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Bytes{0x01, 0x08})) << "the host reply for OutOfMemory";
}

// Unlike refused code, a request that can't be decoded gets no second chance: the worker quits
// with an error. The socket is left open on purpose of the check, so the exit comes from the bad
// frame and not from a closed connection.
TEST(Prepare, UndecodableRequestEndsTheWorker) {
  auto sim = start_or_fail(worker_spec("forgeling"));
  ASSERT_TRUE(sim.send_handshake(kNoSandbox));
  ASSERT_TRUE(sim.send_frame(Bytes{0x05}));
  auto exit = sim.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, ExitStatus::exited(1));
  EXPECT_TRUE(
      contains(sim.stderr_text(),
               "quitting kex worker (prepare): prepare kex recv_request: failed to decode KexPrepData: "
               "Could not decode `KexPrepData::code`"))
      << sim.stderr_text();
}

}  // namespace
}  // namespace kex_e2e
