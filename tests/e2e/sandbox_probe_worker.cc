// A worker for the sandbox tests: the real command line, driver and sandbox
// steps, with a request loop that answers probe commands instead of serving
// preparations, so a test can look at the confined worker from inside.
// Invoked as `kex_sandbox_probe_worker forgeling|runling --socket-path ...`,
// which picks the Prepare or Execute kind.
//
// Commands (one text frame each), answered with one text frame:
//   info             the WorkerInfo's worker directory
//   list             the names in "/", one per line
//   create NAME      "ok" or the errno name of creating /NAME
//   read NAME        "ok" or the errno name of opening /NAME for reading
//   socket           calls socket(): the seccomp filter kills the process
//   mkdir NAME       "ok" or the errno name of making the directory /NAME
//   remove NAME      "ok" or the errno name of removing the file /NAME
//   job-create NAME  as create,
//   job-read NAME    as read, and
//   job-remove NAME  as remove, in a job process started as the worker starts
//                    its jobs (clone or fork, as the handshake allows)
//   job-socket       a job process calls socket(); answers its wait status
//   job-trace-worker "ok" or the errno name of a job process's attempt to
//                    attach to its worker with ptrace (detached at once)
#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker_main.h"

namespace {

using namespace kex_common;

std::string list_root() {
  std::string out;
  if (DIR* d = opendir("/")) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      out += name + "\n";
    }
    closedir(d);
  }
  return out;
}

std::string errno_text(int rc) { return rc >= 0 ? "ok" : std::string(kex::errno_name(errno)); }

std::string try_open(const std::string& name, int flags) {
  int fd = open(("/" + name).c_str(), flags | O_CLOEXEC, 0600);
  std::string r = errno_text(fd);
  if (fd >= 0) close(fd);
  return r;
}

// Runs `body` in a job process started as the worker starts its jobs, and
// returns what it wrote to its pipe, or its wait status when it was killed.
std::string run_job(const WorkerInfo& info, const SecurityStatus& status,
                    const std::function<void(int)>& body) {
  auto pipe = kex::make_pipe();
  if (!pipe) return "pipe failed";
  std::function<int()> child = [&]() -> int {
    pipe->read.reset();
    body(pipe->write.get());
    _exit(0);
  };
  auto pid = spawn_job_process(info, status, child);
  if (!pid)
    return std::string(pid.error().step) + " failed: " + std::string(kex::errno_name(pid.error().code));
  pipe->write.reset();
  std::vector<std::uint8_t> bytes;
  (void)kex::read_to_end(pipe->read.get(), bytes);
  int ws = 0;
  waitpid(*pid, &ws, 0);
  if (WIFSIGNALED(ws)) return "signal " + std::string(sigabbrev_np(WTERMSIG(ws)));
  return std::string(bytes.begin(), bytes.end());
}

std::string answer(const std::string& cmd, const WorkerInfo& info, const SecurityStatus& status) {
  if (cmd == "info") return info.worker_dir_path;
  if (cmd == "list") return list_root();
  if (cmd.rfind("create ", 0) == 0) return try_open(cmd.substr(7), O_WRONLY | O_CREAT);
  if (cmd.rfind("read ", 0) == 0) return try_open(cmd.substr(5), O_RDONLY);
  if (cmd.rfind("mkdir ", 0) == 0) return errno_text(mkdir(("/" + cmd.substr(6)).c_str(), 0700));
  if (cmd.rfind("remove ", 0) == 0) return errno_text(unlink(("/" + cmd.substr(7)).c_str()));
  if (cmd == "socket") return errno_text(socket(AF_INET, SOCK_STREAM, 0));
  if (cmd == "job-trace-worker") {
    return run_job(info, status, [](int fd) {
      const pid_t worker = ::getppid();
      const long attached = ::ptrace(PTRACE_ATTACH, worker, nullptr, nullptr);
      std::string r = errno_text(static_cast<int>(attached));
      if (attached == 0) {
        ::waitpid(worker, nullptr, __WALL);
        ::ptrace(PTRACE_DETACH, worker, nullptr, nullptr);
      }
      (void)kex::write_all(fd, r.data(), r.size());
    });
  }
  if (cmd.rfind("job-", 0) == 0 && cmd != "job-socket") {
    std::string inner = cmd.substr(4);
    return run_job(info, status, [&](int fd) {
      std::string r = answer(inner, info, status);
      (void)kex::write_all(fd, r.data(), r.size());
    });
  }
  if (cmd == "job-socket") {
    return run_job(info, status, [](int fd) {
      std::string r = errno_text(socket(AF_UNIX, SOCK_STREAM, 0));
      (void)kex::write_all(fd, r.data(), r.size());
    });
  }
  return "unknown command";
}

kex::IoError probe_loop(const kex::UniqueFd& socket, const WorkerInfo& info, const SecurityStatus& status) {
  for (;;) {
    auto frame = framed_recv(socket);
    if (!frame) return std::move(frame).error();
    std::string reply = answer(std::string(frame->begin(), frame->end()), info, status);
    auto sent =
        framed_send(socket, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    if (!sent) return std::move(sent).error();
  }
}

template <WorkerKind kKind>
void probe_entry(const std::string& socket_path, const std::string& worker_dir,
                 const std::optional<std::string>& node_version) {
  drive_worker(kKind, socket_path, worker_dir, node_version, std::string(kWorkerVersion), probe_loop);
}

}  // namespace

int main(int argc, char** argv) {
  bool execute = argc > 1 && std::string(argv[1]) == "runling";
  if (execute) return worker_main(argc, argv, "runling", probe_entry<WorkerKind::Execute>);
  return worker_main(argc, argv, "forgeling", probe_entry<WorkerKind::Prepare>);
}
