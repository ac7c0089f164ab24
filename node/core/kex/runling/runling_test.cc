// The execution worker's side of a job: wait_for_execute_job against scripted
// job processes, the validation scope, and the execute job's decisions.
#include "node/core/kex/runling/runling.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ambientslot/current_externalities.h"
#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/testing/fake_job.h"
#include "node/core/kex/runling/artifact_reader.h"
#include "node/core/kex/runling/execute_job.h"
#include "node/core/kex/runling/validation.h"
#include "platform/sys/sys.h"
#include "primitives/externalities/extensions.h"
#include "support/panic.h"

namespace kex_runling {
namespace {

using namespace kex_common;
using Bytes = std::vector<std::uint8_t>;

using kex_common::testing::FakeJob;

// Plays the worker's side against a scripted process. An I/O error is recorded as a test failure
// and a default response is returned, so the caller's remaining cases still run.
ExecuteResponse run_fake_job(const FakeJob& job, kex::Duration timeout) {
  auto started = kex_common::testing::start_fake_job(job);
  WorkerInfo info{1, WorkerKind::Execute, "1.7.0", "/"};
  auto r = wait_for_execute_job(std::move(started.pipe.read), std::move(started.pipe.write), info,
                                started.pid, started.usage_before, timeout);
  EXPECT_TRUE(r);
  return r ? *r : ExecuteResponse{};
}

// Builds what a well-behaved job writes. The undecodable case frames a raw byte instead, so that
// the framing succeeds and just the decoding fails.
Bytes job_frame(const ExecuteJobReply& r) { return frame_bytes(encode_execute_job_reply(r)); }

TEST(WaitForExecuteJob, ClassifiesWhatTheJobDid) {
  const ValidationResult result{HeadData{{1, 2}}, std::nullopt, {}, {}, 3, 4};
  const auto ten_s = kex::Duration::from_secs(10);
  // Several rows pair a reply with a contradicting exit status to pin down which one wins. The
  // last row sets 60 ms against a timeout of 30 ms, so its Ok reply and exit status 0 must still
  // lose to the CPU check.
  struct Case {
    const char* what;
    FakeJob job;
    kex::Duration timeout;
    std::string expected;  // the response's debug form
  } cases[] = {
      {"exit 0 without a reply", {{}, 0}, ten_s, "JobError(\"failed to fill whole buffer\")"},
      {"ok but exit 1",
       {job_frame(ExecuteJobResponse(execute_job_response::Ok{result})), 1},
       ten_s,
       "JobError(\"unexpected exit status: 1\")"},
      {"invalid candidate whatever the exit status",
       {job_frame(ExecuteJobResponse(execute_job_response::InvalidCandidate{"bad"})), 1},
       ten_s,
       "InvalidCandidate(\"bad\")"},
      {"the job timed out", {job_frame(JobError(job_error::TimedOut{})), 1}, ten_s, "JobTimedOut"},
      {"a job panic",
       {job_frame(JobError(job_error::Panic{"p"})), 1},
       ten_s,
       "JobError(\"An unexpected panic has occurred in the execution job: p\")"},
      {"undecodable reply",
       {frame_bytes(Bytes{0x02}), 0},
       ten_s,
       "JobError(\"execute kex recv_child_response: decode error: unexpected first byte decoding Result\")"},
      {"timeout of zero",
       {job_frame(ExecuteJobResponse(execute_job_response::Ok{result})), 0},
       kex::Duration{},
       "JobTimedOut"},
      {"over the limit yet successful",
       {job_frame(ExecuteJobResponse(execute_job_response::Ok{result})), 0, 0, std::chrono::milliseconds(60)},
       kex::Duration::from_millis(30),
       "JobTimedOut"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(run_fake_job(c.job, c.timeout)), c.expected) << c.what;

  // Kept out of the table because an Ok response carries the measured CPU time, which differs from
  // run to run and has no fixed debug text.
  auto ok = run_fake_job({job_frame(ExecuteJobResponse(execute_job_response::Ok{result})), 0}, ten_s);
  auto* response = std::get_if<execute_response::Ok>(&ok);
  ASSERT_NE(response, nullptr) << debug(ok);
  EXPECT_EQ(response->result_descriptor, result);
  EXPECT_LT(response->duration, ten_s);

  // This job sends no reply either, yet the signal is what gets reported: classify_exit, which
  // would complain about the reply, runs only for jobs that exited.
  auto killed = run_fake_job({{}, 0, SIGKILL}, ten_s);
  auto* died = std::get_if<execute_response::JobDied>(&killed);
  ASSERT_NE(died, nullptr) << debug(killed);
  EXPECT_EQ(died->err, "received signal: SIGKILL");
}

TEST(ValidationScope, PanicsBecomeErrorsAndTheStackIsRestored) {
  // The later checks are relative to this depth, so they hold whatever was already on the stack.
  const auto depth = ambientslot::current_externalities_depth();
  ValidationOnlyExternalities ext(validation_extensions());
  using Outcome = kex::Result<Bytes, kc_executor_common::ExecutionError>;
  auto panicked = with_validation_externalities(ext, []() -> Outcome { kex::panic("x"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().debug(), "RuntimePanicked(\"x\")");
  // An int carries no message to pass on, hence the fixed text.
  auto unknown = with_validation_externalities(ext, []() -> Outcome { throw 7; });
  EXPECT_EQ(unknown.error().debug(), "RuntimePanicked(\"Unknown panic\")");
  // The closure can hand back only bytes, so the depth seen inside the scope travels out as a
  // single byte.
  auto inside = with_validation_externalities(ext, [&]() -> Outcome {
    return Bytes(1, static_cast<std::uint8_t>(ambientslot::current_externalities_depth()));
  });
  EXPECT_EQ((*inside)[0], depth + 1);
  // Two of the three scopes above were left by an exception, so this also covers unwinding.
  EXPECT_EQ(ambientslot::current_externalities_depth(), depth);
  EXPECT_TRUE(ext.find_extension(kp_externalities::ReadRuntimeVersionExt::kTypeId).has_value());
  try {
    (void)ext.storage(Bytes{1});
    FAIL() << "storage must panic";
  } catch (const kex::Panic& p) {
    EXPECT_EQ(p.text(), "storage: unsupported feature for veltrane validation");
  }
}

TEST(ExecuteJob, RepliesAndTexts) {
  // With an empty detail the separator goes too, leaving no trailing colon.
  EXPECT_EQ(debug(invalid_candidate_text("execute", "")), "InvalidCandidate(\"execute\")");
  EXPECT_EQ(debug(invalid_candidate_text("execute", "e")), "InvalidCandidate(\"execute: e\")");
  // Default parameters set no stack limit, so the sum is 268435456 + 2097152 = 270532608 bytes.
  EXPECT_EQ(execute_thread_stack_size({}), 256u * 1024 * 1024 + 2 * 1024 * 1024);
  EXPECT_EQ(execute_artifact_path("/"), "/artifact");

  // The whole job process in a child: one frame and the exit status.
  auto pipe = kex::make_pipe();
  ASSERT_TRUE(pipe);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const auto artifact = kex::engine::ArtifactFile::copy(Bytes{1, 2, 3});
  const kex_primitives::ExecutorParams params;
  ExecuteJobInput input{&artifact, &params, {}, kex::Duration::from_secs(10), 8 * 1024 * 1024};
  pid_t pid = fork();
  // The child must not return from this call, or it would carry on with the parent's half of the
  // test.
  if (pid == 0) run_execute_job(input, pipe->write.get(), pipe->read.get(), sv[0]);
  close(sv[0]);
  close(sv[1]);
  // Without this the parent itself would hold the pipe open and read_to_end would wait forever.
  pipe->write.reset();
  Bytes bytes;
  // Drained before waitpid, so a reply larger than the pipe's buffer could not leave the child
  // blocked in a write while the parent waits for it.
  ASSERT_TRUE(kex::read_to_end(pipe->read.get(), bytes));
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an invalid candidate is an Ok reply";
  auto body = framed_recv_from_bytes(bytes);
  ASSERT_TRUE(body);
  auto reply = decode_execute_job_reply(*body);
  ASSERT_TRUE(reply);
  // Encoding the decoded reply again and comparing it with the whole stream shows that nothing
  // follows the frame.
  EXPECT_EQ(bytes, frame_bytes(encode_execute_job_reply(*reply))) << "exactly one frame";
  // Finding the text at position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(debug(*reply).rfind("Ok(InvalidCandidate(\"execute: execute error: ", 0), 0u) << debug(*reply);
}

std::vector<std::uint8_t> contents(const kex::engine::ArtifactFile& artifact) {
  return {artifact.bytes().begin(), artifact.bytes().end()};
}

// Truncating rewrites the existing file in place, so the name keeps the same inode, unlike the
// rename used below. The stream closes on return, which flushes the bytes before the next step.
void write_whole(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The reader keeps what it read while the file stays as it was, and reads
// again when another file takes the name, when the file changes in place,
// and for as long as the file's timestamps are too recent to tell a later
// change; what it handed out never changes with the file.
TEST(ArtifactReader, ReadsAgainWhateverMayHaveChanged) {
  // mkdtemp writes the final name into this buffer, so it has to be a modifiable array.
  char dir[] = "/tmp/runling_artifact_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/artifact";
  // A window of zero seconds turns off the rule about recent timestamps, which would otherwise
  // force a new reading each time in a test this quick.
  ArtifactReader reader(path, std::chrono::seconds{0});
  // The same reader is used again once the file exists, so a failed reading must not stick.
  auto missing = reader.current();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // Each reading is kept alive here, so that "the same one" is a fact about
  // the memory file and not about an address.
  write_whole(path, Bytes{1, 2, 3});
  const kex::engine::ArtifactFile first = **reader.current();
  EXPECT_EQ(contents(first), (Bytes{1, 2, 3}));
  EXPECT_TRUE(first.is_mappable());
  EXPECT_EQ((*reader.current())->storage(), first.storage()) << "unchanged: kept";

  write_whole(path + ".new", Bytes{4, 5, 6});
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  const kex::engine::ArtifactFile renamed = **reader.current();
  EXPECT_EQ(contents(renamed), (Bytes{4, 5, 6})) << "another file under the name";

  write_whole(path, Bytes{7, 8, 9});
  // The new contents are also three bytes long, so the size gives nothing away. Moving the
  // modification time 10 seconds ahead, with the access time left alone, makes the change visible
  // even on a coarse clock.
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  const kex::engine::ArtifactFile changed = **reader.current();
  EXPECT_EQ(contents(changed), (Bytes{7, 8, 9})) << "the same file, changed";
  write_whole(path, Bytes{0, 0, 0});
  EXPECT_EQ(contents(changed), (Bytes{7, 8, 9})) << "what was read does not follow the file";

  // This reader has the default window and the file was written a moment ago, so two calls in a
  // row must give different storage although the contents are equal.
  ArtifactReader cautious(path);
  const kex::engine::ArtifactFile recent = **cautious.current();
  EXPECT_NE((*cautious.current())->storage(), recent.storage()) << "too recent to trust: read again";
  // rmdir removes only an empty directory, so the file goes first.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kex_runling
