// A worker for the tests of a worker's side of its jobs: the real command
// line, driver and request loops of both programs, with a job body that does
// as the request says instead of preparing or executing. Invoked as
// `kex_test_job_worker forgeling|runling --socket-path ...`.
//
// The request's code (forgeling) or parameters (runling), as text:
//   reply           reply at once
//   stop            stop the job with SIGSTOP first
//   trace           have a thread of the job ask to be traced by the worker first
//   trace and stop  the same, then that thread stops itself
// The reply is the error JobError("test job replied") for forgeling and the
// invalid candidate "test job replied" for runling, each followed by
// " while traced" when a thread of the job is traced.
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string>

#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker/testing/traced_thread.h"
#include "node/core/kex/common/worker_main.h"
#include "node/core/kex/forgeling/forgeling.h"
#include "node/core/kex/forgeling/prepare_job.h"
#include "node/core/kex/runling/execute_job.h"
#include "node/core/kex/runling/runling.h"

namespace {

using namespace kex_common;

std::string as_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Does what `command` says; returns whether a thread of the job is traced.
bool misbehave(const std::string& command) {
  if (command == "stop") ::kill(::getpid(), SIGSTOP);
  if (command.rfind("trace", 0) != 0) return false;
  const bool then_stop = command == "trace and stop";
  const bool traced = testing::start_traced_thread(then_stop);
  // A stopped thread leaves the job to wait forever: the worker must end it.
  if (then_stop) {
    for (;;) ::pause();
  }
  return traced;
}

std::string reply_text(bool traced) {
  return std::string("test job replied") + (traced ? " while traced" : "");
}

void prepare_body(KexPrepData& request, int pipe_write_fd, int pipe_read_fd, int socket_fd) {
  ::close(pipe_read_fd);
  ::close(socket_fd);
  bool traced = misbehave(as_text(request.code));
  kex_forgeling::reply_from_job(pipe_write_fd, PrepareError(prepare_error::JobError{reply_text(traced)}));
}

void execute_body(const kex_runling::ExecuteJobInput& input, int pipe_write_fd, int pipe_read_fd,
                  int socket_fd) {
  ::close(pipe_read_fd);
  ::close(socket_fd);
  bool traced = misbehave(as_text(input.params));
  kex_runling::reply_from_execute_job(
      pipe_write_fd, kex_runling::ExecuteJobResponse(
                         kex_runling::execute_job_response::InvalidCandidate{reply_text(traced)}));
}

template <WorkerKind kKind>
void test_entry(const std::string& socket_path, const std::string& worker_dir,
                const std::optional<std::string>& node_version) {
  drive_worker(kKind, socket_path, worker_dir, node_version, std::string(kWorkerVersion),
               [](const kex::UniqueFd& socket, const WorkerInfo& info, const SecurityStatus& status) {
                 if constexpr (kKind == WorkerKind::Prepare) {
                   return kex_forgeling::serve_requests_with(socket, info, status, prepare_body);
                 } else {
                   return kex_runling::serve_execute_requests_with(socket, info, status, execute_body);
                 }
               });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "runling")
    return worker_main(argc, argv, "runling", test_entry<WorkerKind::Execute>);
  return worker_main(argc, argv, "forgeling", test_entry<WorkerKind::Prepare>);
}
