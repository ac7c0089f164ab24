/*
 * Takes a worker process from its start to its request loop, and ends it through one logging exit
 * when a required step fails. The order of the steps matters: the directory is listed and the
 * socket path resolved while the process still has its original root, and the handshake read from
 * that socket decides which confinement steps follow. WorkerInfo passes through all of this and is
 * updated when the root changes, so later steps and log lines see the path as it then is. Failures
 * of landlock, seccomp or the environment check end the process only in secure validator mode.
 */
#include "node/core/kex/common/worker/driver.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/security/change_root.h"
#include "node/core/kex/common/worker/security/env.h"
#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "platform/log/log.h"
#include "support/debug.h"

namespace kex_common {
namespace {

// Written once by record_original_parent, on the only thread, before any other.
pid_t g_original_parent = 0;

// Returns full paths in the order the system yields them, unsorted. A read error part of the way
// through discards what was collected and returns the error.
kex::Result<std::vector<std::string>, kex::IoError> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return kex::Err(kex::IoError::last_os_error());
  std::vector<std::string> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be zero before each call to tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    std::string path = dir;
    // Adds a separator only where one is lacking: "/w" and "a" give "/w/a", while "/" and "a" give
    // "/a".
    if (path.empty() || path.back() != '/') path += '/';
    entries.push_back(path + std::string(name));
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return kex::Err(kex::IoError::from_os(err));
  return entries;
}

std::string entries_debug(const std::vector<std::string>& entries) {
  std::vector<std::string> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(kex::debug_tuple("DirEntry", {kex::debug_quote(e)}));
  return kex::debug_list(items);
}

// Logs first, because _exit ends the process at once, without running static destructors or exit
// handlers.
[[noreturn]] void quit(kex::log::Level level, const WorkerInfo& info, std::string_view reason) {
  std::string message =
      "quitting kex worker (" + std::string(display(info.kind)) + "): " + std::string(reason);
  KEX_EVENT(level, kLogTarget, message, {"worker_info", info.debug()});
  ::_exit(1);
}

// In secure validator mode a sandbox failure ends the worker; otherwise it is logged only.
void report_sandbox_failure(const WorkerInfo& info, const SecurityStatus& status, const std::string& m) {
  KEX_ERROR(kLogTarget, m + ". This should not happen, please report an issue",
            {"worker_info", info.debug()});
  // Outside secure validator mode this returns, and the caller carries on with less confinement.
  if (status.secure_validator_mode) quit_worker(info, m);
}

}  // namespace

void record_original_parent() { g_original_parent = ::getppid(); }

void quit_worker(const WorkerInfo& info, std::string_view reason) {
  quit(kex::log::Level::Warn, info, reason);
}
void quit_worker_on_error(const WorkerInfo& info, std::string_view reason) {
  quit(kex::log::Level::Error, info, reason);
}

void kill_parent_process() {
  // Pid 0 or below must not reach kill, where 0 would signal this process's whole group, and pid 1
  // is init. While no original parent has been recorded the comparison is skipped, and the pid
  // range alone decides.
  pid_t parent = ::getppid();
  // A changed parent means the node has gone and we were adopted: leave it be.
  if (parent <= 1 || (g_original_parent != 0 && parent != g_original_parent)) return;
  ::kill(parent, SIGTERM);
}

kex::Result<kex::UniqueFd, kex::IoError> connect_and_unlink(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must leave room for the terminating zero, so a path exactly as long as sun_path is
  // already refused.
  if (socket_path.size() >= sizeof addr.sun_path)
    return kex::Err(
        kex::IoError::simple(kex::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  // The extra byte copies that terminator.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  kex::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return kex::Err(kex::IoError::last_os_error());
  int rc;
  // A connect interrupted by a signal is tried again; any other error is returned to the caller.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return kex::Err(kex::IoError::last_os_error());
  ::unlink(socket_path.c_str());

  // The kernel supplies these credentials, so the uid does not depend on anything the peer sends.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return kex::Err(kex::IoError::last_os_error());
  // A worker running as uid 1000 accepts a peer with uid 1000 or 0 and refuses 1001.
  if (peer.uid != ::getuid() && peer.uid != 0) {
    return kex::Err(kex::IoError::custom(kex::IoErrorKind::PermissionDenied,
                                         "the socket's peer runs as uid " + std::to_string(peer.uid) +
                                             ", neither this worker's user nor root"));
  }
  return fd;
}

void drive_worker(WorkerKind kind, const std::string& socket_path, const std::string& worker_dir,
                  const std::optional<std::string>& node_version,
                  const std::optional<std::string>& worker_version, const RequestLoop& request_loop) {
  WorkerInfo info{static_cast<std::uint32_t>(::getpid()), kind, worker_version, worker_dir};
  KEX_DEBUG(kLogTarget, "starting kex worker (" + std::string(display(kind)) + ")",
            {"worker_info", info.debug()}, {"socket_path", kex::debug_quote(socket_path)});

  // The versions are compared as plain text and only when both were given; if either is absent the
  // check is skipped.
  if (node_version && worker_version && *node_version != *worker_version) {
    KEX_ERROR(kLogTarget, "Node and worker version mismatch, node needs restarting, forcing shutdown",
              {"worker_info", info.debug()}, {"node_version", *node_version});
    // Has to come before quit_worker, which does not return.
    kill_parent_process();
    quit_worker(info, "Version mismatch");
  }

  auto entries = list_dir(worker_dir);
  // quit_worker_on_error never returns, so the listing can be dereferenced below without another
  // test. The later steps rely on the same pattern.
  if (!entries) quit_worker_on_error(info, "Could not read worker dir: " + entries.error().display());
  KEX_TRACE(kLogTarget, "content of worker dir: " + entries_debug(*entries), {"worker_info", info.debug()});

  auto socket = connect_and_unlink(socket_path);
  if (!socket) quit_worker_on_error(info, socket.error().display());

  auto handshake = recv_worker_handshake(*socket);
  if (!handshake) quit_worker_on_error(info, handshake.error().display());
  const SecurityStatus status = handshake->security_status;

  KEX_TRACE(kLogTarget, "Enabling security features", {"security_status", status.debug()});

  if (!check_env_vars_cleared(info)) {
    constexpr std::string_view kText = "not all env vars were cleared when spawning the process";
    KEX_ERROR(kLogTarget, kText, {"worker_info", info.debug()});
    if (status.secure_validator_mode) quit_worker(info, kText);
  }

  // Unlike the other confinement steps, a failure here ends the worker whatever the security mode.
  if (status.can_unshare_user_namespace_and_change_root) {
    auto r = enable_change_root(info);
    if (!r)
      quit_worker_on_error(info, "Could not change root to be the worker cache path: " + r.error().display());
    // From here on the old path no longer names the directory, so whatever uses info must see the
    // new one.
    info.worker_dir_path = "/";
  }

  if (status.can_enable_landlock) {
    auto r = enable_landlock(info);
    if (!r) report_sandbox_failure(info, status, "could not fully enable landlock: " + r.error().debug());
  }

  // A seccomp filter applies to system calls made after it is installed, so coming last keeps the
  // steps above outside it.
  if (status.can_enable_seccomp) {
    auto r = enable_seccomp(info);
    if (!r) report_sandbox_failure(info, status, "could not fully enable seccomp: " + r.error().debug());
  }

  // The loop returns only on failure, so its result is always the reason for quitting.
  kex::IoError err = request_loop(*socket, info, status);
  quit_worker(info, err.display());
}

}  // namespace kex_common
