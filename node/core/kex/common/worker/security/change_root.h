// The change of root: new user and mount namespaces with the worker
// directory as "/". Taken once, before Landlock and seccomp; never undone.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "node/core/kex/common/worker_info.h"
#include "support/io_error.h"
#include "support/result.h"

namespace kex_common {

struct ChangeRootError {
  struct Syscall {
    std::string step;
    kex::IoError error;
  };
  struct Io {
    kex::IoError error;
  };
  struct Check {
    std::string text;
  };
  std::variant<Syscall, Io, Check> repr;

  // "<step>: <os error>", the I/O error's display, or "assertion failed: <text>".
  std::string display() const;
};

// Logs "enabling change-root", then change_root::try_restrict on the worker
// directory with the worker's kind.
kex::Result<void, ChangeRootError> enable_change_root(const WorkerInfo& info);

// The probe: the same steps on `dir` in the calling process (kind CheckPivotRoot).
kex::Result<void, ChangeRootError> check_can_change_root(std::string_view dir);

namespace change_root {
// unshare, make "/" private, bind the directory onto itself (remounted
// read-only for Execute and CheckPivotRoot), pivot into it, detach the old
// root and check that ".." cannot leave it.
kex::Result<void, ChangeRootError> try_restrict(std::string_view worker_dir, WorkerKind kind);
}  // namespace change_root

}  // namespace kex_common
