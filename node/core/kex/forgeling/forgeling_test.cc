// The worker side of a preparation: wait_for_job against scripted job
// processes, and the job's own decisions.
#include "node/core/kex/forgeling/forgeling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/testing/fake_job.h"
#include "node/core/kex/forgeling/prepare_job.h"
#include "node/core/kex/forgeling/tracking_allocator.h"
#include "platform/blake3/blake3.h"
#include "platform/sys/sys.h"

namespace kex_forgeling {
namespace {

using namespace kex_common;
using namespace kex_common::prepare_error;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using kex_common::testing::FakeJob;

// One scripted job with its CPU time limit and the reply expected for it; `what` labels a failed
// expectation.
struct WaitCase {
  const char* what;
  FakeJob job;
  kex::Duration timeout;
  HostReply expected;
};

Bytes job_frame(const JobReply& r) { return frame_bytes(encode_job_reply(r)); }

// A fresh directory per use, removed with its contents at scope end, so no artifact of an earlier
// case can be mistaken for a new one.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kex-forgeling-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Starts the scripted job and passes its pipe, pid and earlier usage reading to the real
// wait_for_job. Only the job's side is faked.
HostReply run_fake_job(const FakeJob& job, kex::Duration timeout, const std::string& tmp_path) {
  auto started = kex_common::testing::start_fake_job(job);
  WorkerInfo info{1, WorkerKind::Prepare, "1.7.0", "/"};
  return wait_for_job(std::move(started.pipe.read), std::move(started.pipe.write), info, started.pid,
                      tmp_path, started.usage_before, timeout);
}

TEST(WaitForJob, ClassifiesWhatTheJobDid) {
  const MemoryStats stats{MemoryAllocationStats{1, 2}, 3, 4};
  const Bytes artifact{9, 8, 7};
  const Bytes success = job_frame(PrepareJobResponse{CompiledArtifact{artifact}, stats});
  const auto ten_s = kex::Duration::from_secs(10);
  // The cases follow the order of the checks in wait_for_job and reply_for_exit. The short frame
  // announces 5 bytes in its 8-byte header but carries one. The last two cases send a valid
  // success frame and exit with 0, yet the CPU time check overrules both: 0 is not below a limit
  // of 0, and 60 ms is above 30 ms.
  WaitCase cases[] = {
      {"exit 0 without a frame", {{}, 0}, ten_s, PrepareError(JobError{"failed to fill whole buffer"})},
      {"short frame",
       {{5, 0, 0, 0, 0, 0, 0, 0, 1}, 0},
       ten_s,
       PrepareError(JobError{"failed to fill whole buffer"})},
      {"out of memory, exit 1",
       {Bytes(std::begin(kOutOfMemoryFrame), std::end(kOutOfMemoryFrame)), 1},
       ten_s,
       PrepareError(OutOfMemory{})},
      {"success but exit 2", {success, 2}, ten_s, PrepareError(JobError{"unexpected exit status: 2"})},
      {"job error passed on",
       {job_frame(PrepareError(Prevalidation{"bad"})), 1},
       ten_s,
       PrepareError(Prevalidation{"bad"})},
      {"undecodable reply",
       {frame_bytes(Bytes{0x07}), 0},
       ten_s,
       PrepareError(
           JobError{"prepare kex recv_child_response: decode error: Error { cause: None, desc: \"unexpected "
                    "first byte decoding Result\" }"})},
      {"timeout of zero", {success, 0}, kex::Duration{}, PrepareError(TimedOut{})},
      {"over the limit yet successful",
       {success, 0, 0, std::chrono::milliseconds(60)},
       kex::Duration::from_millis(30),
       PrepareError(TimedOut{})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto tmp = (dir.path / "tmp-artifact").string();
    auto reply = run_fake_job(c.job, c.timeout, tmp);
    EXPECT_EQ(debug(reply), debug(c.expected)) << c.what;
    // Holds even for the cases with a valid success frame, because the file is written only after
    // all checks.
    EXPECT_FALSE(fs::exists(tmp)) << c.what << ": no artifact unless successful";
  }
}

// The job sends nothing, but a death by signal is reported as such; the empty pipe does not turn
// it into a JobError.
TEST(WaitForJob, KilledJobDies) {
  TempDir dir;
  auto reply =
      run_fake_job({{}, 0, SIGKILL}, kex::Duration::from_secs(10), (dir.path / "tmp-artifact").string());
  auto* died = std::get_if<JobDied>(&std::get<PrepareError>(reply));
  ASSERT_NE(died, nullptr) << debug(reply);
  EXPECT_EQ(died->err, "received signal: SIGKILL");
  EXPECT_GT(died->job_pid, 0);
}

TEST(WaitForJob, SuccessWritesTheArtifactAndItsChecksum) {
  TempDir dir;
  auto tmp = (dir.path / "tmp-artifact").string();
  const MemoryStats stats{std::nullopt, 5, 6};
  // The first artifact is larger than the usual 64 KiB capacity of a Linux pipe, so the job can
  // finish only if the worker reads while it runs. The second is much shorter, so bytes left over
  // from the first would show in the comparison.
  for (const Bytes& artifact : {Bytes(100'000, 0x5A), Bytes{1, 2, 3}}) {
    auto reply = run_fake_job({job_frame(PrepareJobResponse{CompiledArtifact{artifact}, stats}), 0},
                              kex::Duration::from_secs(10), tmp);
    auto* ok = std::get_if<ForgelingSuccess>(&reply);
    ASSERT_NE(ok, nullptr) << debug(reply);
    std::ifstream in(tmp, std::ios::binary);
    Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(on_disk, artifact) << "the second artifact replaces the first";
    EXPECT_EQ(ok->checksum, artifact_checksum(on_disk));
    EXPECT_EQ(ok->checksum.size(), 64u);
    EXPECT_EQ(ok->stats.memory_stats, stats);
  }
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Places different kinds of entry under the artifact's name, each leading to something the worker
// must not touch or wait for. Afterwards the name must be a new regular file and the file outside
// must be unchanged.
TEST(WaitForJob, WhateverLiesAtTmpArtifactOnlyTheNameIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tmp, const fs::path& outside)> place;
  } cases[] = {
      {"a dangling symlink",
       [](const fs::path& tmp, const fs::path& outside) {
         fs::create_symlink(outside.parent_path() / "elsewhere", tmp);
       }},
      {"a symlink to another file",
       [](const fs::path& tmp, const fs::path& outside) { fs::create_symlink(outside, tmp); }},
      {"a hard link to another file",
       [](const fs::path& tmp, const fs::path& outside) { fs::create_hard_link(outside, tmp); }},
      {"a FIFO", [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }},
  };
  const Bytes artifact{1, 2, 3};
  for (const auto& c : cases) {
    // The link targets live in a second directory, so a write that followed a link would land
    // outside the worker's own.
    TempDir dir, other;
    const fs::path tmp = dir.path / "tmp-artifact", outside = other.path / "kept";
    std::ofstream(outside) << "not yours";
    c.place(tmp, outside);
    // A reader on the FIFO keeps an open for writing from blocking, should
    // the worker ever open the entry it found.
    kex::UniqueFd reader(open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    auto reply = run_fake_job({job_frame(PrepareJobResponse{CompiledArtifact{artifact}, {}}), 0},
                              kex::Duration::from_secs(10), tmp.string());
    EXPECT_TRUE(std::holds_alternative<ForgelingSuccess>(reply)) << c.what << ": " << debug(reply);
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a symlink left in place and report its
    // target.
    ASSERT_EQ(lstat(tmp.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    // A count of 1 shows that the file no longer shares its data with the hard-linked one outside.
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    EXPECT_EQ(file_bytes(tmp), artifact) << c.what;
    EXPECT_EQ(file_bytes(outside), (Bytes{'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'})) << c.what;
    // Opening the dangling symlink for creation would have made this file.
    EXPECT_FALSE(fs::exists(other.path / "elsewhere")) << c.what;
  }

  // A directory there is a real failure to write.
  TempDir dir;
  // unlink refuses a directory on Linux with "Is a directory", so write_artifact fails at its
  // first step and the job's success turns into an IoErr.
  fs::create_directory(dir.path / "tmp-artifact");
  auto reply = run_fake_job({job_frame(PrepareJobResponse{CompiledArtifact{artifact}, {}}), 0},
                            kex::Duration::from_secs(10), (dir.path / "tmp-artifact").string());
  EXPECT_EQ(debug(reply), "Err(IoErr(\"Is a directory (os error 21)\"))");
}

// Runs the whole job process life in a forked child, as the worker starts it.
struct JobRun {
  // The exit status, or 100 plus the signal number if the job was killed: SIGKILL, which is 9,
  // gives 109.
  int exit_code;
  Bytes pipe_bytes;
};
JobRun run_job_in_child(KexPrepData request) {
  auto pipe = kex::make_pipe();
  EXPECT_TRUE(pipe);
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  // run_job ends the child process itself, so the child never runs the parent's code below.
  if (pid == 0) run_job(request, pipe->write.get(), pipe->read.get(), sv[0]);
  close(sv[0]);
  close(sv[1]);
  // As long as the parent holds a write end, the pipe cannot report end of file and read_to_end
  // would not return.
  pipe->write.reset();
  JobRun run{-1, {}};
  // Reading comes before waitpid, since a job whose output overfills the pipe would block in its
  // write and never exit.
  EXPECT_TRUE(kex::read_to_end(pipe->read.get(), run.pipe_bytes));
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  return run;
}

// Runs the real job body twice, once on a minimal module and once on bytes that are no module, and
// checks both the single frame and the exit status.
TEST(RunJob, OneFrameAndTheExitStatus) {
  // A module with one memory of one page, nothing else.
  const Bytes module{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x05, 0x03, 0x01, 0x00, 0x01};
  KexPrepData request;
  request.code = module;
  request.prep_timeout = kex::Duration::from_secs(10);

  auto ok = run_job_in_child(request);
  EXPECT_EQ(ok.exit_code, 0);
  auto body = framed_recv_from_bytes(ok.pipe_bytes);
  ASSERT_TRUE(body);
  // The pipe holds the body plus the 8-byte length header and nothing more.
  EXPECT_EQ(body->size() + 8, ok.pipe_bytes.size()) << "exactly one frame";
  auto reply = decode_job_reply(*body);
  ASSERT_TRUE(reply);
  auto* response = std::get_if<PrepareJobResponse>(&*reply);
  ASSERT_NE(response, nullptr) << debug(*reply);
  EXPECT_FALSE(response->artifact.bytes.empty());
  EXPECT_TRUE(response->memory_stats.memory_tracker_stats.has_value());
  EXPECT_TRUE(response->memory_stats.max_rss.has_value());

  request.code = {1, 2, 3};
  auto bad = run_job_in_child(request);
  EXPECT_EQ(bad.exit_code, 1);
  auto bad_body = framed_recv_from_bytes(bad.pipe_bytes);
  ASSERT_TRUE(bad_body);
  auto bad_reply = decode_job_reply(*bad_body);
  ASSERT_TRUE(bad_reply);
  // Encoding the decoded reply again must reproduce the whole pipe content, so a second frame or
  // stray bytes would show.
  EXPECT_EQ(bad.pipe_bytes, frame_bytes(encode_job_reply(*bad_reply))) << "exactly one frame";
  // rfind with position 0 can match only at the start, which makes this a prefix test and leaves
  // the rest of the message open.
  EXPECT_EQ(debug(*bad_reply).rfind("Err(Prevalidation(\"Other(\\\"cannot deserialize module: ", 0), 0u)
      << debug(*bad_reply);
}

TEST(Checksum, IsLowerCaseHexOfBlake3) {
  // The expected value is the BLAKE3 hash of empty input.
  EXPECT_EQ(artifact_checksum({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(PrepareJob, LimitAndCompileFailures) {
  EXPECT_EQ(prechecking_memory_limit(1, 0), 0);
  EXPECT_EQ(prechecking_memory_limit(1, 12345), 12345);
  // 2^63 is one more than the largest signed 64-bit value, and the result is 0, the same as for an
  // input of 0.
  EXPECT_EQ(prechecking_memory_limit(1, 1ull << 63), 0);
  // The two inputs fail at different stages. The text lacks the WebAssembly magic and is stopped
  // in prevalidation; the bare 8-byte header is a valid empty module, so it gets as far as
  // preparation, which wants a memory.
  struct Case {
    const char* what;
    Bytes code;
    std::string expected;
  } cases[] = {
      {"not WebAssembly",
       {'n', 'o', 't', ' ', 'w', 'a', 's', 'm'},
       "Prevalidation(\"Other(\\\"cannot deserialize module: InvalidMagic\\\")\")"},
      {"no memory",
       {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00},
       "Preparation(\"Other(\\\"no memory section found\\\")\")"},
  };
  for (const auto& c : cases) {
    // Called directly in the test process, without a job or a pipe, so the error is seen before
    // any encoding.
    auto r = compile_artifact(c.code, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(debug(r.error()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kex_forgeling
