/*
 * Serves preparation requests one after another, running each in a job process of its own. The
 * entry function gives serve_requests to the common driver, and its loop receives a request, opens
 * a fresh pipe, records the children's resource usage and starts the job. The job's frame comes
 * back over the pipe, and wait_for_job weighs it together with CPU time and wait status before
 * reply_for_exit writes the artifact to disk. A failed job becomes an error reply and the loop
 * goes on; a failure to receive, to create the pipe or to reply ends it.
 */
#include "node/core/kex/forgeling/forgeling.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/job_wait.h"
#include "node/core/kex/common/worker_main.h"
#include "node/core/kex/forgeling/prepare_job.h"
#include "platform/blake3/blake3.h"
#include "platform/log/log.h"
#include "support/debug.h"

namespace kex_forgeling {
namespace {

using namespace kex_common;
using namespace kex_common::prepare_error;

PrepareError kernel_error(std::string_view step, int code) {
  return Kernel{kex::kernel_error_text(step, code)};
}

// Replaces whatever lies at `path` by a new file holding the artifact. The old
// entry is removed, never opened: a FIFO there would block the open, and a
// hard link would carry the write to another file. The new file is created
// exclusively, so an entry that appears in between is refused, not written
// through. Reports a failed close.
kex::Result<void, kex::IoError> write_artifact(const std::string& path,
                                               std::span<const std::uint8_t> artifact) {
  // A missing entry is the normal state before the first artifact, so ENOENT is no error. Any
  // other failure, such as a directory at this path, stops here before anything is created.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return kex::Err(kex::IoError::last_os_error());
  kex::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return kex::Err(kex::IoError::last_os_error());
  KEX_TRY(kex::write_all(fd.get(), artifact.data(), artifact.size()));
  return fd.close();
}

// Handles a job that exited by itself, and the order of the checks decides which error the node
// sees. An unreadable or undecodable reply comes first, then an error the job reported, and only
// then the exit status. A job that reports an error and exits with 1 therefore has its own error
// passed on, while a success frame followed by status 2 gives "unexpected exit status: 2".
HostReply reply_for_exit(int code, JobExit& exit, const WorkerInfo& info, pid_t job_pid,
                         const std::string& tmp_artifact_path) {
  if (!exit.reply) return PrepareError(JobError{exit.reply.error().display()});
  auto response = recv_child_response(std::move(exit.reply).value());
  if (!response) return PrepareError(JobError{response.error().display()});
  if (auto* e = std::get_if<PrepareError>(&*response)) return *e;
  auto& job = std::get<PrepareJobResponse>(*response);
  if (code != 0) return PrepareError(JobError{"unexpected exit status: " + std::to_string(code)});
  KEX_DEBUG(kLogTarget, "worker: writing artifact to " + tmp_artifact_path, {"worker_info", info.debug()},
            {"job_pid", std::to_string(job_pid)});
  // Reached only once every check has passed, so a rejected job leaves no new file behind.
  if (auto w = write_artifact(tmp_artifact_path, job.artifact.bytes); !w)
    return PrepareError(IoErr{w.error().display()});
  // The checksum is taken from the bytes in memory, not read back from the file.
  return ForgelingSuccess{artifact_checksum(job.artifact.bytes),
                          PrepareStats{exit.cpu_time, job.memory_stats}};
}

// Starts the job process and waits for it. The child lambda captures by reference, so the request,
// the pipe and the socket must stay alive until spawn_job_process has returned. Both pipe ends
// then move on to wait_for_job.
HostReply spawn_and_wait(PrepareJobBody job_body, KexPrepData& request, kex::PipeEnds pipe,
                         const kex::UniqueFd& socket, const WorkerInfo& info, const SecurityStatus& status,
                         const std::string& tmp_path, const rusage& usage_before) {
  std::function<int()> child = [&]() -> int {
    job_body(request, pipe.write.get(), pipe.read.get(), socket.get());
    ::_exit(1);  // a job body never returns
  };
  auto pid = spawn_job_process(info, status, child);
  // The job has its own copy of the code: ours is not needed again, and gone
  // before the artifact arrives, the two are never held at once.
  std::vector<std::uint8_t>().swap(request.code);
  // Checked after the code has been released, so the memory is given back whether or not the job
  // started. Only the code is gone; prep_timeout is still read below.
  if (!pid) return kernel_error(pid.error().step, pid.error().code);
  return wait_for_job(std::move(pipe.read), std::move(pipe.write), info, *pid, tmp_path, usage_before,
                      request.prep_timeout);
}

}  // namespace

std::string artifact_checksum(std::span<const std::uint8_t> artifact) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto digest = kex::blake3::hash(artifact);
  std::string out;
  out.reserve(digest.size() * 2);
  // Writes the high half of each byte first: 0xAF becomes "af". The 32-byte digest gives 64
  // characters.
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

kex::Result<KexPrepData, kex::IoError> recv_request(const kex::UniqueFd& socket) {
  auto body = KEX_TRY(framed_recv(socket));
  auto request = decode_kex_prep_data(std::move(body));
  if (!request)
    return kex::Err(tarno::to_io_error("prepare kex recv_request: failed to decode KexPrepData: " +
                                       request.error().display()));
  return std::move(request).value();
}

kex::Result<void, kex::IoError> reply_to_host(const kex::UniqueFd& socket, const HostReply& reply) {
  return framed_send(socket, encode_host_reply(reply));
}

kex::Result<JobReply, kex::IoError> recv_child_response(std::vector<std::uint8_t> body) {
  auto reply = decode_job_reply(std::move(body));
  if (!reply)
    return kex::Err(
        tarno::to_io_error("prepare kex recv_child_response: decode error: " + reply.error().debug()));
  return std::move(reply).value();
}

// Judges the job in a fixed order: failures of the wait itself, CPU time, the result of waitpid,
// and last the wait status.
HostReply wait_for_job(kex::UniqueFd pipe_read, kex::UniqueFd pipe_write, const WorkerInfo& info,
                       pid_t job_pid, const std::string& tmp_artifact_path, const rusage& usage_before,
                       kex::Duration prep_timeout) {
  auto exit = collect_job_exit(std::move(pipe_read), std::move(pipe_write), job_pid, usage_before,
                               prep_timeout, info, kLogTarget, "forgeling received wait status from job:");
  if (!exit) {
    // Each step returns its own reply. The two system-call failures become kernel errors naming
    // the step, while a failed pipe read is an I/O error.
    switch (exit.error().step) {
      case JobWaitError::Step::ClosingPipeWriteFd:
        return kernel_error("closing pipe write fd", exit.error().code());
      case JobWaitError::Step::ReadingPipe:
        return PrepareError(IoErr{exit.error().error.display()});
      case JobWaitError::Step::GetrusageAfter:
        return kernel_error("getrusage after", exit.error().code());
    }
  }
  // Comes before any look at the reply or the wait status, so a job over its limit counts as timed
  // out even if it succeeded or was killed. With a limit of 30 ms, 60 ms of CPU time is refused.
  // Reaching the limit exactly is enough, so a timeout of zero rejects every job.
  if (exit->cpu_time >= prep_timeout) {
    KEX_WARN(kLogTarget,
             "prepare job took " + std::to_string(exit->cpu_time.as_millis_saturating()) +
                 "ms cpu time, exceeded prepare timeout " +
                 std::to_string(prep_timeout.as_millis_saturating()) + "ms",
             {"worker_info", info.debug()}, {"job_pid", std::to_string(job_pid)});
    return PrepareError(TimedOut{});
  }
  if (!exit->waited) return kernel_error("waitpid", exit->wait_errno);
  const int status = exit->wait_status;
  if (WIFEXITED(status)) return reply_for_exit(WEXITSTATUS(status), *exit, info, job_pid, tmp_artifact_path);
  if (WIFSIGNALED(status))
    return PrepareError(JobDied{"received signal: " + signal_name(WTERMSIG(status)), job_pid});
  // Left for a status that is neither a normal exit nor a death by signal.
  return PrepareError(JobDied{"unexpected status from wait: " + wait_status_debug(status), job_pid});
}

kex::IoError serve_requests(const kex::UniqueFd& socket, const WorkerInfo& info,
                            const SecurityStatus& status) {
  return serve_requests_with(socket, info, status, run_job);
}

kex::IoError serve_requests_with(const kex::UniqueFd& socket, const WorkerInfo& info,
                                 const SecurityStatus& status, PrepareJobBody job_body) {
  // Computed once and used for every request, so each new artifact takes the place of the previous
  // one.
  const std::string tmp_path = prepare_tmp_artifact_path(info.worker_dir_path);
  for (;;) {
    auto request = recv_request(socket);
    if (!request) return std::move(request).error();
    KEX_DEBUG(kLogTarget, "worker: preparing artifact", {"worker_info", info.debug()},
              {"security_status", status.debug()});
    // A pipe per job keeps bytes of one job from being read as the reply of the next.
    auto pipe = kex::make_pipe();
    if (!pipe) return std::move(pipe).error();

    HostReply reply;
    rusage usage_before{};
    // RUSAGE_CHILDREN adds up all children waited for so far, so a reading taken before the job is
    // needed to single out its share. If the total was 3 s before and is 5 s after, the job used 2
    // s.
    if (::getrusage(RUSAGE_CHILDREN, &usage_before) != 0) {
      // No job has been started at this point. The node still gets an answer, and the worker stays
      // ready for the next request.
      reply = kernel_error("getrusage before", errno);
    } else {
      reply = spawn_and_wait(job_body, *request, std::move(pipe).value(), socket, info, status, tmp_path,
                             usage_before);
    }
    KEX_TRACE(kLogTarget, "worker: sending result to host: " + debug(reply), {"worker_info", info.debug()});
    if (auto sent = reply_to_host(socket, reply); !sent) return std::move(sent).error();
  }
}

void forgeling_entry(const std::string& socket_path, const std::string& worker_dir,
                     const std::optional<std::string>& node_version) {
  drive_worker(WorkerKind::Prepare, socket_path, worker_dir, node_version, std::string(kWorkerVersion),
               serve_requests);
}

}  // namespace kex_forgeling
