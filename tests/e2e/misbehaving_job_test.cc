// Both workers against jobs that stop or are traced: whatever the job does,
// the node gets one reply per request and the worker serves the next one. The
// jobs are a test body in the real request loops (kex_test_job_worker), not
// guest code, which cannot make these calls.
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "node/core/kex/runling/execute_messages.h"
#include "tests/e2e/e2e_util.h"

namespace kex_e2e {
namespace {

using namespace kex_common;
using namespace kex_primitives;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Whether this kernel lets a process ask to be traced by its parent.
bool can_trace_me() {
  pid_t pid = fork();
  if (pid == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The reply's debug form for a request whose job does `command`.
std::string ask(NodeSim& sim, const std::string& program, const std::string& command) {
  if (program == "forgeling") {
    auto request =
        make_prep_request(text(command), PrepareJobKind::Compilation, kex::Duration::from_secs(10));
    if (auto sent = sim.send_prepare_request(request); !sent) return "send: " + sent.error().display();
    auto reply = sim.recv_prepare_reply();
    return reply ? debug(*reply) : "recv: " + reply.error().display();
  }
  if (auto sent = sim.send_execute_request(text(command), kex::Duration::from_secs(10)); !sent)
    return "send: " + sent.error().display();
  auto body = sim.recv_frame();
  if (!body) return "recv: " + body.error().display();
  auto response = kex_runling::decode_execute_response(*body);
  return response ? kex_runling::debug(*response) : "decode: " + response.error().display();
}

TEST(MisbehavingJob, StoppedOrTracedJobsStillEndWithOneReply) {
  struct Path {
    const char* name;
    SecurityStatus status;
  };
  std::vector<Path> paths{{"fork", kNoSandbox}};
  if (full_sandbox_available()) {
    paths.push_back({"clone in the full sandbox", kFullSandbox});
  } else {
    std::cerr << "SKIPPED: the clone path needs the full sandbox, which this kernel refuses\n";
  }
  const std::string died = "JobDied { err: \"unexpected status from wait: Stopped(SIGSTOP)\", job_pid: ";
  const bool traceable = can_trace_me();
  if (!traceable) std::cerr << "SKIPPED: the traced jobs, as this kernel refuses PTRACE_TRACEME\n";
  for (const auto& path : paths) {
    for (const std::string program : {"forgeling", "runling"}) {
      const bool prepare = program == "forgeling";
      auto replied = [&](const std::string& suffix) {
        return prepare ? "Err(JobError(\"test job replied" + suffix + "\"))"
                       : "InvalidCandidate(\"test job replied" + suffix + "\")";
      };
      // A job that is the first process of its own PID namespace cannot stop
      // itself: the kernel drops the signal, and the job replies.
      const std::string stopped_self =
          path.status.can_do_secure_clone ? replied("") : (prepare ? "Err(" : "") + died;
      struct Case {
        const char* command;
        std::string expected;  // the reply's debug form, or its start for JobDied
      };
      std::vector<Case> cases = {{"stop", stopped_self}, {"reply", replied("")}};
      if (traceable) {
        cases.push_back({"trace", replied(" while traced")});
        cases.push_back({"trace and stop", (prepare ? "Err(" : "") + died});
        cases.push_back({"reply", replied("")});
      }
      WorkerSpec spec;
      spec.binary = KEX_TEST_JOB_WORKER;
      spec.program_word = program;
      spec.worker_dir_files = {{"artifact", {0}}};
      auto sim = start_or_fail(spec);
      ASSERT_TRUE(sim.send_handshake(path.status));
      if (!prepare) {
        ASSERT_TRUE(sim.send_execute_handshake(ExecutorParams{}));
      }
      for (const auto& c : cases) {
        std::string reply = ask(sim, program, c.command);
        EXPECT_EQ(reply.substr(0, c.expected.size()), c.expected)
            << path.name << ", " << program << ", " << c.command << ": " << reply << "\n"
            << sim.stderr_text();
      }
    }
  }
}

}  // namespace
}  // namespace kex_e2e
