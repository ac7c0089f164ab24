/*
 * Carries one preparation request from compilation to a single reply frame and the end of the
 * process. The main thread starts a memory tracker, a CPU-time monitor and the job thread around
 * one shared outcome, then sleeps until the job or the monitor decides it. It alone builds the
 * regular reply from the deciding thread's joined value. A refused allocation takes another path:
 * the allocator writes its own frame and exits. The start order matters, because the limit and the
 * CPU clock must be in place before the job thread begins.
 */
#include "node/core/kex/forgeling/prepare_job.h"

#include <unistd.h>

#include "client/executor/common/runtime_blob.h"
#include "client/executor/jit/executor.h"
#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/forgeling/forgeling.h"
#include "node/core/kex/forgeling/memory_stats.h"
#include "node/core/kex/forgeling/tracking_allocator.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace kex_forgeling {
namespace {

using namespace kex_common;
using namespace kex_common::prepare_error;

// What the "forgeling" thread hands back: an error, or the artifact with the
// thread's resident-size reading.
struct CompiledJob {
  std::vector<std::uint8_t> artifact;
  MaxRssReading max_rss;
};
using JobThreadValue = std::variant<PrepareError, CompiledJob>;

PrepareError kernel_error(std::string_view step, int code) {
  return Kernel{kex::kernel_error_text(step, code)};
}

[[noreturn]] void reply_spawn_failure(int pipe_write_fd, const kex::IoError& error) {
  reply_from_job(pipe_write_fd, PrepareError(IoErr{error.display()}));
}

kex::Result<void, PrepareError> check_runtime_construction(std::span<const std::uint8_t> artifact,
                                                           const kex_primitives::ExecutorParams& params) {
  // The runtime is dropped at once: building it is the whole check.
  auto runtime = kc_executor_jit::load_artifact_runtime(artifact, params);
  if (!runtime) return kex::Err(PrepareError(RuntimeConstruction{runtime.error().debug()}));
  return {};
}

// An error is returned as an ordinary value, so a failed compilation still counts as a finished
// job and finished_reply passes the error on. The request's code is moved out here and cannot be
// used again.
JobThreadValue job_thread_body(KexPrepData& request) {
  auto artifact = compile_artifact(std::move(request.code), request.executor_params);
  if (!artifact) return std::move(artifact).error();
  // Read on this thread, and before the prechecking step, so that building the runtime does not
  // add to the figure.
  MaxRssReading reading = read_thread_max_rss();
  if (request.prep_kind == PrepareJobKind::Prechecking) {
    if (auto r = check_runtime_construction(*artifact, request.executor_params); !r)
      return std::move(r).error();
  }
  return CompiledJob{std::move(artifact).value(), std::move(reading)};
}

// The reply once the job thread finished first.
JobReply finished_reply(JobThread<JobThreadValue>& job, JobThread<TrackerResult>& tracker, std::int64_t peak,
                        pid_t job_pid) {
  // The job is joined before the tracker, and a panic or error returns without touching the
  // tracker; statistics are gathered for a successful job only.
  auto joined = job.join();
  if (auto* p = std::get_if<JobPanic>(&joined)) return PrepareError(JobError{p->text});
  auto& value = std::get<JobThreadValue>(joined);
  if (auto* e = std::get_if<PrepareError>(&value)) return *e;
  auto& compiled = std::get<CompiledJob>(value);
  MemoryStats stats;
  stats.memory_tracker_stats = collect_tracker_stats(tracker, job_pid);
  stats.max_rss = extract_max_rss(compiled.max_rss, job_pid);
  // Guards the cast: a negative peak such as -1 would otherwise become 18446744073709551615.
  stats.peak_tracked_alloc = peak < 1 ? 0 : static_cast<std::uint64_t>(peak);
  return PrepareJobResponse{CompiledArtifact{std::move(compiled.artifact)}, stats};
}

// The reply once the CPU-time monitor decided first.
JobReply timed_out_reply(JobThread<std::optional<kex::Duration>>& monitor) {
  auto joined = monitor.join();
  if (auto* p = std::get_if<JobPanic>(&joined)) return PrepareError(IoErr{p->text});
  // An empty optional means the monitor ended without a duration, which is reported as a
  // communication error and not as a timeout.
  if (!std::get<std::optional<kex::Duration>>(joined))
    return PrepareError(IoErr{"error communicating over closed channel"});
  return PrepareError(TimedOut{});
}

}  // namespace

kex::Result<std::vector<std::uint8_t>, PrepareError> compile_artifact(
    std::vector<std::uint8_t> code, const kex_primitives::ExecutorParams& params) {
  auto blob = kc_executor_common::prevalidate_code(code);
  // Swapping with an empty vector frees the buffer itself, where clear() would keep its capacity.
  // The raw code therefore does not add to memory use while the artifact is made.
  std::vector<std::uint8_t>().swap(code);  // the blob holds the module now
  if (!blob) return kex::Err(PrepareError(Prevalidation{blob.error().debug()}));
  auto artifact = kc_executor_jit::prepare_artifact(std::move(blob).value(), params);
  if (!artifact) return kex::Err(PrepareError(Preparation{artifact.error().debug()}));
  return std::move(artifact).value();
}

std::int64_t prechecking_memory_limit(pid_t worker_job_pid, std::uint64_t value) {
  // The bound is inclusive: 9223372036854775807 passes, and 9223372036854775808 falls through to
  // the warning and gives 0.
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
  KEX_WARN(kLogTarget, "Illegal pre-checking max memory value " + std::to_string(value) + " discarded",
           {"worker_job_pid", std::to_string(worker_job_pid)});
  return 0;
}

void reply_from_job(int pipe_write_fd, const JobReply& reply) {
  // The pieces are sent without being joined first, so both this object and the reply must stay
  // alive until framed_send returns.
  const JobReplyPieces body = encode_job_reply_pieces(reply);
  bool written = framed_send(pipe_write_fd, {body.head, body.artifact, body.tail}).has_value();
  // _exit, not exit: other threads may still run, and no static destructor
  // may run under them.
  ::_exit(written && std::holds_alternative<PrepareJobResponse>(reply) ? 0 : 1);
}

void run_job(KexPrepData& request, int pipe_write_fd, int pipe_read_fd, int socket_fd) {
  // reply_from_job does not return, so a failed close ends the job here, before any thread exists.
  if (::close(pipe_read_fd) != 0) reply_from_job(pipe_write_fd, kernel_error("closing pipe", errno));
  if (::close(socket_fd) != 0) reply_from_job(pipe_write_fd, kernel_error("error closing stream", errno));

  const pid_t job_pid = ::getpid();
  KEX_DEBUG(kLogTarget, "worker job: preparing artifact", {"worker_job_pid", std::to_string(job_pid)},
            {"prepare_job_kind", debug(request.prep_kind)},
            {"preparation_timeout", request.prep_timeout.debug()});

  auto outcome = new_outcome_pair();
  // Registered with Pending, so the tracker's own end does not decide the outcome; it only watches
  // for the others to do so.
  auto tracker = spawn_named_job_thread<TrackerResult>("", outcome, ThreadOutcome::Pending,
                                                       [outcome] { return track_memory(outcome); });
  if (!tracker) reply_spawn_failure(pipe_write_fd, tracker.error());

  std::int64_t limit = 0;
  if (auto max = find_prechecking_max_memory(request.executor_params))
    limit = prechecking_memory_limit(job_pid, *max);
  // Resets the counters before the job thread starts, so its whole compilation is measured. From
  // here until the disarm, an allocation over the limit ends the process from inside the
  // allocator.
  arm_allocation_limit(pipe_write_fd, limit);

  // Taken before the monitor and the job start, so CPU time the process used earlier is not
  // charged against the timeout.
  const auto cpu_start = kex::sys::process_cpu_time();
  auto [finish_sender, finish_receiver] = finish_channel();
  const kex::Duration timeout = request.prep_timeout;
  auto monitor = spawn_named_job_thread<std::optional<kex::Duration>>(
      "cpu time monitor thread", outcome, ThreadOutcome::TimedOut,
      [cpu_start, timeout, r = finish_receiver] { return cpu_monitor_thread_body(cpu_start, timeout, r); });
  if (!monitor) reply_spawn_failure(pipe_write_fd, monitor.error());
  // Capturing the request by reference holds because run_job never returns: the request outlives
  // the thread even when the job is given up.
  auto job = spawn_named_job_thread<JobThreadValue>("forgeling", outcome, ThreadOutcome::Finished,
                                                    [&request] { return job_thread_body(request); });
  if (!job) reply_spawn_failure(pipe_write_fd, job.error());

  ThreadOutcome decided = wait_for_outcome(outcome);
  // Disarmed before the reply is built. Otherwise an allocation made while encoding it could
  // exceed the limit and send the out-of-memory frame instead. The peak returned here also leaves
  // the reply's own memory out.
  std::int64_t peak = disarm_allocation_limit();
  KEX_DEBUG(kLogTarget, "prepare job peak allocation is " + std::to_string(peak) + " bytes",
            {"worker_job_pid", std::to_string(job_pid)});

  if (decided == ThreadOutcome::Finished) {
    // Tells the monitor that the job is done. The monitor is not joined, since the process exit
    // ends it.
    finish_sender.send();
    reply_from_job(pipe_write_fd, finished_reply(*job, *tracker, peak, job_pid));
  }
  // The job thread is still compiling: it is given up, and the process exits under it.
  reply_from_job(pipe_write_fd, timed_out_reply(*monitor));
}

}  // namespace kex_forgeling
