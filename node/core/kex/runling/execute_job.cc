/*
 * Runs one validation in a job process and turns its end into a single reply on the pipe.
 * run_execute_job closes the descriptors it has no use for, starts the monitor thread and then the
 * execute thread, and waits on an outcome that both threads share. The outcome decides which of
 * the two is joined and what is sent. Replies go through reply_from_execute_job, which ends the
 * process, so the code after such a call is not reached.
 */
#include "node/core/kex/runling/execute_job.h"

#include <unistd.h>

#include <cerrno>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/runling/runling.h"
#include "node/core/kex/runling/validation.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "support/panic.h"

namespace kex_runling {
namespace {

using namespace kex_common;

JobError job_kernel_error(std::string_view context, int code) {
  return job_error::Kernel{kex::kernel_error_text(context, code)};
}

[[noreturn]] void reply_execute_spawn_failure(int pipe_write_fd, const kex::IoError& error) {
  reply_from_execute_job(pipe_write_fd, JobError(job_error::CouldNotSpawnThread{error.display()}));
}

}  // namespace

ExecuteJobResponse invalid_candidate_text(std::string_view context, std::string_view error) {
  std::string text(context);
  if (!error.empty()) text += ": " + std::string(error);
  return execute_job_response::InvalidCandidate{std::move(text)};
}

ExecuteJobResponse validate_in_job(const kex::engine::ArtifactFile& artifact,
                                   const kex_primitives::ExecutorParams& params,
                                   std::span<const std::uint8_t> validation_params) {
  auto output = run_artifact(artifact, params, validation_params);
  // A failed run is a verdict on the candidate and not a job error, as is output that does not
  // decode. Both travel as an ordinary response and let the process exit with 0.
  if (!output) return invalid_candidate_text("execute", output.error());
  tarno::SliceInput in(*output);
  auto result = decode_validation_result(in);
  if (!result) return invalid_candidate_text("validation result decoding failed", result.error().display());
  return execute_job_response::Ok{std::move(result).value()};
}

void reply_from_execute_job(int pipe_write_fd, const ExecuteJobReply& reply) {
  auto body = encode_execute_job_reply(reply);
  // The status is 0 only if the frame was written and holds a response. An invalid candidate thus
  // exits with 0, while a JobError, or a good result whose write failed, exits with 1.
  bool written = framed_send(pipe_write_fd, body).has_value();
  // _exit: the execute thread may still run, and no static destructor may run under it.
  ::_exit(written && std::holds_alternative<ExecuteJobResponse>(reply) ? 0 : 1);
}

void run_execute_job(const ExecuteJobInput& input, int pipe_write_fd, int pipe_read_fd, int socket_fd) {
  // While this process held the read end itself, a write to the pipe could not fail for want of a
  // reader.
  if (::close(pipe_read_fd) != 0)
    reply_from_execute_job(pipe_write_fd, job_kernel_error("closing pipe", errno));
  if (::close(socket_fd) != 0)
    reply_from_execute_job(pipe_write_fd, job_kernel_error("closing stream", errno));
  KEX_DEBUG(kLogTarget, "worker job: executing artifact", {"worker_job_pid", std::to_string(::getpid())});

  auto outcome = new_outcome_pair();
  // Sampled before either thread exists, so that the CPU time of both counts towards the timeout.
  const auto cpu_start = kex::sys::process_cpu_time();
  auto [finish_sender, finish_receiver] = finish_channel();
  const kex::Duration timeout = input.timeout;
  // Started before the execute thread, so that the artifact never runs unwatched; if this fails,
  // nothing has been executed yet.
  auto monitor = spawn_named_job_thread<std::optional<kex::Duration>>(
      "cpu time monitor thread", outcome, ThreadOutcome::TimedOut,
      [cpu_start, timeout, r = finish_receiver] { return cpu_monitor_thread_body(cpu_start, timeout, r); });
  if (!monitor) reply_execute_spawn_failure(pipe_write_fd, monitor.error());
  // `input` is captured by reference, which works because this function never returns and its
  // caller's data therefore outlives the thread.
  auto execute = spawn_named_job_thread<ExecuteJobResponse>(
      "execute thread", outcome, ThreadOutcome::Finished,
      [&input] { return validate_in_job(*input.artifact, *input.executor_params, input.params); },
      input.execute_thread_stack_size);
  if (!execute) reply_execute_spawn_failure(pipe_write_fd, execute.error());

  switch (wait_for_outcome(outcome)) {
    case ThreadOutcome::Finished: {
      // Tells the monitor that the work is over. It is not joined, as the exit ends it.
      finish_sender.send();
      auto joined = execute->join();
      // A panic on the execute thread becomes a JobError, unlike an error returned by the run,
      // which is already inside the response.
      if (auto* p = std::get_if<JobPanic>(&joined))
        reply_from_execute_job(pipe_write_fd, JobError(job_error::Panic{p->text}));
      reply_from_execute_job(pipe_write_fd, std::get<ExecuteJobResponse>(std::move(joined)));
    }
    case ThreadOutcome::TimedOut: {
      // The execute thread is neither joined nor stopped: the exit ends it.
      auto joined = monitor->join();
      if (auto* p = std::get_if<JobPanic>(&joined))
        reply_from_execute_job(pipe_write_fd, JobError(job_error::CpuTimeMonitorThread{p->text}));
      // An empty optional means that the monitor ended without a measured time, so it is reported
      // as a failure of the monitor and not as a timeout. A value that is present only confirms
      // the timeout; the reply does not carry it.
      if (!std::get<std::optional<kex::Duration>>(joined))
        reply_from_execute_job(
            pipe_write_fd,
            JobError(job_error::CpuTimeMonitorThread{"error communicating over finished channel"}));
      reply_from_execute_job(pipe_write_fd, JobError(job_error::TimedOut{}));
    }
    case ThreadOutcome::Pending:
      break;
  }
  kex::panic(
      "internal error: entered unreachable code: we run wait_while until the outcome is no longer pending; "
      "qed");
}

}  // namespace kex_runling
