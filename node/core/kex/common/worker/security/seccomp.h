// The seccomp filter: kill the process on any socket, socketpair or connect
// call and on the three io_uring calls; allow everything else.
#pragma once

#include <string>
#include <variant>

#include "node/core/kex/common/worker_info.h"
#include "support/result.h"

namespace kex_common {

struct SeccompError {
  struct Seccomp {
    std::string text;  // installing the filter failed
  };
  struct Backend {
    std::string text;  // building or compiling the filter failed
  };
  struct Panic {
    std::string text;
  };
  std::variant<Seccomp, Backend, Panic> repr;

  std::string display() const;
  std::string debug() const;
};

kex::Result<void, SeccompError> enable_seccomp(const WorkerInfo& info);

// The probe: try_restrict in a new thread.
kex::Result<void, SeccompError> check_can_enable_seccomp();

namespace seccomp {
// Builds the filter for x86-64 (a call from another architecture also kills
// the process), sets no-new-privileges and loads it for the calling thread
// only.
kex::Result<void, SeccompError> try_restrict();
}  // namespace seccomp

}  // namespace kex_common
