/*
 * Thin wrappers that make the pivot_root and Landlock system calls by number and read the
 * process's CPU clock; a Landlock ruleset is created first, then given path rules through its
 * descriptor, and finally enforced.
 */
#include "platform/sys/sys.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kex::sys {

int sys_pivot_root(const char* new_root, const char* put_old) {
  return static_cast<int>(::syscall(SYS_pivot_root, new_root, put_old));
}

int sys_landlock_abi_version() {
  // A null attribute of size 0 with the version flag creates no ruleset; the result is the ABI
  // version, or -1 with `errno` set.
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

int sys_landlock_create_ruleset(std::uint64_t handled_access_fs) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled_access_fs;
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
}

int sys_landlock_add_path_rule(int ruleset_fd, std::uint64_t allowed_access, int parent_fd) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = allowed_access;
  attr.parent_fd = parent_fd;
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &attr, 0));
}

int sys_landlock_restrict_self(int ruleset_fd) {
  // Applies to the calling thread and to children it creates afterwards.
  return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset_fd, 0));
}

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kex::sys
