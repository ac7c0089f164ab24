/*
 * Makes a worker directory the root of the file system for the calling process, either for a
 * worker's own info or to try out whether the host permits it. Each step relies on the one before:
 * new namespaces grant the right to mount, a bind mount makes the directory a mount point, and
 * only then can the root be swapped and the old one detached. Nothing is undone on failure, so the
 * steps already taken stay in force.
 */
#include "node/core/kex/common/worker/security/change_root.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "node/core/kex/common/worker/job.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"

namespace kex_common {

std::string ChangeRootError::display() const {
  if (const auto* s = std::get_if<Syscall>(&repr)) return s->step + ": " + s->error.display();
  if (const auto* io = std::get_if<Io>(&repr)) return io->error.display();
  return "assertion failed: " + std::get<Check>(repr).text;
}

namespace change_root {
namespace {

// Reads errno, so it must be called before anything else can overwrite it.
kex::Err<ChangeRootError> syscall_failed(const char* step) {
  return kex::Err(ChangeRootError{ChangeRootError::Syscall{step, kex::IoError::last_os_error()}});
}

kex::Result<std::string, ChangeRootError> current_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf))
    return kex::Err(ChangeRootError{ChangeRootError::Io{kex::IoError::last_os_error()}});
  return std::string(buf);
}

}  // namespace

kex::Result<void, ChangeRootError> try_restrict(std::string_view worker_dir, WorkerKind kind) {
  const std::string dir(worker_dir);
  // The new user namespace gives an unprivileged process the capabilities that the mounts need;
  // the kernel refuses it to a process with several threads.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return syscall_failed("unshare user and mount namespaces");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return syscall_failed("mount MS_PRIVATE");

  const bool read_only = kind == WorkerKind::Execute || kind == WorkerKind::CheckPivotRoot;
  unsigned long flags = MS_BIND | MS_REC | MS_NOEXEC | MS_NODEV | MS_NOSUID | MS_NOATIME;
  if (read_only) flags |= MS_RDONLY;
  if (::mount(dir.c_str(), dir.c_str(), nullptr, flags, nullptr) != 0) return syscall_failed("mount MS_BIND");
  // The kernel ignores the flags of a first bind mount: apply them with a
  // remount. The no-atime flag stays out, since a user namespace may not
  // change the atime flags that the mount it came from locked.
  unsigned long remount =
      MS_REMOUNT | MS_BIND | MS_NOEXEC | MS_NODEV | MS_NOSUID | (read_only ? MS_RDONLY : 0);
  if (::mount(nullptr, dir.c_str(), nullptr, remount, nullptr) != 0)
    return syscall_failed("mount MS_REMOUNT");

  // Comes after the mount, so that `.` is the new mount and not the directory beneath it.
  if (::chdir(dir.c_str()) != 0) return syscall_failed("chdir to worker dir path");
  // With the same path twice, the old root ends up stacked over the new one, so no directory is
  // needed to hold it, and the unmount of `.` removes it.
  if (kex::sys::sys_pivot_root(".", ".") != 0) return syscall_failed("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) return syscall_failed("umount the old root mount point");

  auto cwd = KEX_TRY(current_dir());
  if (cwd != "/")
    return kex::Err(
        ChangeRootError{ChangeRootError::Check{"expected current dir after pivot_root to be `/`"}});
  if (::chdir("..") != 0)
    return kex::Err(ChangeRootError{ChangeRootError::Io{kex::IoError::last_os_error()}});
  cwd = KEX_TRY(current_dir());
  if (cwd != "/")
    return kex::Err(ChangeRootError{
        ChangeRootError::Check{"expected not to be able to break out of new root by doing `..`"}});
  return {};
}

}  // namespace change_root

kex::Result<void, ChangeRootError> enable_change_root(const WorkerInfo& info) {
  KEX_TRACE(kLogTarget, "enabling change-root", {"worker_info", info.debug()});
  return change_root::try_restrict(info.worker_dir_path, info.kind);
}

kex::Result<void, ChangeRootError> check_can_change_root(std::string_view dir) {
  // Though only a check, it restricts the calling process for good; this kind gets the read-only
  // mount, as Execute does.
  WorkerInfo info{static_cast<std::uint32_t>(::getpid()), WorkerKind::CheckPivotRoot, std::nullopt,
                  std::string(dir)};
  return change_root::try_restrict(info.worker_dir_path, info.kind);
}

}  // namespace kex_common
