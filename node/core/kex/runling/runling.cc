/*
 * Serves execution requests from a socket one after another, with a separate process for each job.
 * The handshake comes first and fixes the executor parameters and the stack size for the whole
 * loop. Each round then reads a request, fetches the artifact, opens a pipe, takes a CPU baseline,
 * spawns the job and turns its end into one response. Failures of a single job become responses
 * and the loop goes on; socket errors, a failed pipe creation and a failed pipe read end it.
 */
#include "node/core/kex/runling/runling.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "client/executor/common/execution_semantics.h"
#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/job_wait.h"
#include "node/core/kex/common/worker_main.h"
#include "node/core/kex/runling/artifact_reader.h"
#include "node/core/kex/runling/execute_job.h"
#include "platform/log/log.h"

namespace kex_runling {
namespace {

using namespace kex_common;

ExecuteResponse execute_kernel_error(std::string_view context, int code) {
  return execute_response::InternalError{internal_failure::Kernel{kex::kernel_error_text(context, code)}};
}

// Decides for a job that exited by itself. The reply is looked at before the exit code, so a job
// that reports an error or an invalid candidate and then exits with 1 keeps its own message; the
// code counts just for an Ok reply.
ExecuteResponse classify_exit(int code, JobExit& exit, const WorkerInfo& info, pid_t job_pid) {
  if (!exit.reply) return execute_response::JobError{exit.reply.error().display()};
  auto reply = recv_child_response(*exit.reply);
  // An undecodable reply is held against this job alone: the IoError becomes a response here and
  // does not reach the request loop.
  if (!reply) return execute_response::JobError{reply.error().display()};
  if (auto* job_error = std::get_if<JobError>(&*reply)) {
    KEX_WARN(kLogTarget, "execute job error: " + display(*job_error), {"worker_info", info.debug()},
             {"job_pid", std::to_string(job_pid)});
    // A timeout the job reported itself gives the same response as the CPU check in
    // wait_for_execute_job, so the node sees one kind of timeout.
    if (std::holds_alternative<job_error::TimedOut>(*job_error)) return execute_response::JobTimedOut{};
    return execute_response::JobError{display(*job_error)};
  }
  auto& response = std::get<ExecuteJobResponse>(*reply);
  if (auto* invalid = std::get_if<execute_job_response::InvalidCandidate>(&response))
    return execute_response::InvalidCandidate{invalid->text};
  if (code != 0) return execute_response::JobError{"unexpected exit status: " + std::to_string(code)};
  return execute_response::Ok{std::get<execute_job_response::Ok>(response).result_descriptor, exit.cpu_time};
}

kex::Result<ExecuteResponse, kex::IoError> spawn_and_wait(ExecuteJobBody job_body,
                                                          const ExecuteJobInput& input, kex::PipeEnds pipe,
                                                          const kex::UniqueFd& socket, const WorkerInfo& info,
                                                          const SecurityStatus& status,
                                                          const rusage& usage_before) {
  // The lambda refers to the pipe rather than owning it, so the pipe's ends are moved out only
  // after spawn_job_process has returned.
  std::function<int()> child = [&]() -> int {
    job_body(input, pipe.write.get(), pipe.read.get(), socket.get());
    ::_exit(1);  // a job body never returns
  };
  auto pid = spawn_job_process(info, status, child);
  if (!pid) return execute_kernel_error(pid.error().step, pid.error().code);
  return wait_for_execute_job(std::move(pipe.read), std::move(pipe.write), info, *pid, usage_before,
                              input.timeout);
}

}  // namespace

std::string execute_artifact_path(std::string_view worker_dir) {
  std::string path(worker_dir);
  // Adds the separator just where it is missing: "/w" and "/w/" both give "/w/artifact".
  if (path.empty() || path.back() != '/') path += '/';
  return path + "artifact";
}

std::size_t execute_thread_stack_size(const kex_primitives::ExecutorParams& params) {
  auto semantics = kc_executor_common::semantics_from_params(params);
  std::uint64_t native = semantics.stack_limit ? semantics.stack_limit->stack_native_max : 268435456;
  return static_cast<std::size_t>(native + 2 * 1024 * 1024);
}

kex::Result<Handshake, kex::IoError> recv_execute_handshake(const kex::UniqueFd& socket) {
  auto body = KEX_TRY(framed_recv(socket));
  auto handshake = decode_handshake(body);
  if (!handshake)
    return kex::Err(tarno::to_io_error("execute kex recv_execute_handshake: failed to decode Handshake"));
  return std::move(handshake).value();
}

kex::Result<ExecuteRequest, kex::IoError> recv_request(const kex::UniqueFd& socket) {
  auto params = KEX_TRY(framed_recv(socket));
  auto timeout_body = KEX_TRY(framed_recv(socket));
  tarno::SliceInput in(timeout_body);
  auto timeout = tarno::decode_duration(in);
  if (!timeout) return kex::Err(tarno::to_io_error("execute kex recv_request: failed to decode duration"));
  return ExecuteRequest{std::move(params), *timeout};
}

kex::Result<void, kex::IoError> send_execute_response(const kex::UniqueFd& socket,
                                                      const ExecuteResponse& response) {
  return framed_send(socket, encode_execute_response(response));
}

kex::Result<ExecuteJobReply, kex::IoError> recv_child_response(std::span<const std::uint8_t> body) {
  auto reply = decode_execute_job_reply(body);
  if (!reply)
    return kex::Err(
        tarno::to_io_error("execute kex recv_child_response: decode error: " + reply.error().display()));
  return std::move(reply).value();
}

// Takes both pipe ends by value because the write end has to be closed in this process: while it
// is open, a read of the pipe cannot reach end of file, even after the job has exited.
kex::Result<ExecuteResponse, kex::IoError> wait_for_execute_job(kex::UniqueFd pipe_read,
                                                                kex::UniqueFd pipe_write,
                                                                const WorkerInfo& info, pid_t job_pid,
                                                                const rusage& usage_before,
                                                                kex::Duration timeout) {
  auto exit = collect_job_exit(std::move(pipe_read), std::move(pipe_write), job_pid, usage_before, timeout,
                               info, kLogTarget, "runling received wait status from job:");
  if (!exit) {
    switch (exit.error().step) {
      case JobWaitError::Step::ClosingPipeWriteFd:
        return execute_kernel_error("closing pipe write fd", exit.error().code());
      // A job that sent no full reply does not come here; that error travels in exit->reply to
      // classify_exit.
      case JobWaitError::Step::ReadingPipe:
        return kex::Err(tarno::to_io_error(exit.error().error.display()));
      case JobWaitError::Step::GetrusageAfter:
        return execute_kernel_error("getrusage after", exit.error().code());
    }
  }
  // Comes before the reply and the wait status, so a job that used too much CPU time counts as
  // timed out even if it sent Ok or died from a signal. Reaching the limit is enough: 30 ms used
  // against a 30 ms timeout is JobTimedOut, and a timeout of zero is reached without any CPU time.
  if (exit->cpu_time >= timeout) {
    KEX_WARN(kLogTarget,
             "execute job took " + std::to_string(exit->cpu_time.as_millis_saturating()) +
                 "ms cpu time, exceeded execute timeout " + std::to_string(timeout.as_millis_saturating()) +
                 "ms",
             {"worker_info", info.debug()}, {"job_pid", std::to_string(job_pid)});
    return ExecuteResponse(execute_response::JobTimedOut{});
  }
  // The wait status means something only after a successful wait, so this check must stay ahead of
  // the WIF macros.
  if (!exit->waited) return execute_kernel_error("waitpid", exit->wait_errno);
  const int status = exit->wait_status;
  if (WIFEXITED(status)) return classify_exit(WEXITSTATUS(status), *exit, info, job_pid);
  if (WIFSIGNALED(status))
    return ExecuteResponse(
        execute_response::JobDied{"received signal: " + signal_name(WTERMSIG(status)), job_pid});
  return ExecuteResponse(
      execute_response::JobDied{"unexpected status from wait: " + wait_status_debug(status), job_pid});
}

kex::IoError serve_execute_requests(const kex::UniqueFd& socket, const WorkerInfo& info,
                                    const SecurityStatus& status) {
  return serve_execute_requests_with(socket, info, status, run_execute_job);
}

kex::IoError serve_execute_requests_with(const kex::UniqueFd& socket, const WorkerInfo& info,
                                         const SecurityStatus& status, ExecuteJobBody job_body) {
  const std::string artifact_path = execute_artifact_path(info.worker_dir_path);
  // Declared outside the loop so that what was read for one request can serve the next while the
  // file is unchanged.
  ArtifactReader artifacts(artifact_path);
  auto handshake = recv_execute_handshake(socket);
  if (!handshake) return std::move(handshake).error();
  const kex_primitives::ExecutorParams params = std::move(handshake->executor_params);
  const std::size_t stack_size = execute_thread_stack_size(params);

  for (;;) {
    auto request = recv_request(socket);
    if (!request) return std::move(request).error();
    KEX_DEBUG(kLogTarget, "worker: validating artifact " + artifact_path, {"worker_info", info.debug()},
              {"security_status", status.debug()});

    ExecuteResponse response;
    // Fetched before the pipe and the process exist, so an unreadable artifact costs no job: the
    // request is answered and the loop goes on.
    auto artifact = artifacts.current();
    if (!artifact) {
      response =
          execute_response::InternalError{internal_failure::CouldNotOpenFile{artifact.error().display()}};
    } else {
      auto pipe = kex::make_pipe();
      if (!pipe) return std::move(pipe).error();
      rusage usage_before{};
      // RUSAGE_CHILDREN adds up the children waited for so far, earlier jobs included, so the
      // baseline must be read before the spawn. If it stands at 5 s here and at 7 s afterwards,
      // this job used 2 s.
      if (::getrusage(RUSAGE_CHILDREN, &usage_before) != 0) {
        response = execute_kernel_error("getrusage before", errno);
      } else {
        // Carries pointers to the artifact and to params; both stay valid for the job, since this
        // block lasts until spawn_and_wait returns.
        ExecuteJobInput input{*artifact, &params, request->params, request->timeout, stack_size};
        auto waited =
            spawn_and_wait(job_body, input, std::move(pipe).value(), socket, info, status, usage_before);
        if (!waited) return std::move(waited).error();
        response = std::move(waited).value();
      }
    }
    KEX_TRACE(kLogTarget, "worker: sending result to host: " + debug(response),
              {"worker_info", info.debug()});
    if (auto sent = send_execute_response(socket, response); !sent) return std::move(sent).error();
  }
}

void runling_entry(const std::string& socket_path, const std::string& worker_dir,
                   const std::optional<std::string>& node_version) {
  drive_worker(WorkerKind::Execute, socket_path, worker_dir, node_version, std::string(kWorkerVersion),
               serve_execute_requests);
}

}  // namespace kex_runling
