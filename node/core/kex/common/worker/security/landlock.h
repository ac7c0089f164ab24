// Landlock: after the change of root, file access is narrowed to one kind of
// access beneath the worker directory. Acts on the calling thread and what it
// creates afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "node/core/kex/common/worker_info.h"
#include "support/result.h"

namespace kex_common {

enum class RulesetStatus { FullyEnforced, PartiallyEnforced, NotEnforced };

struct LandlockError {
  struct NotFullyEnabled {
    RulesetStatus status;
  };
  struct InvalidExceptionPath {
    std::string path;
  };
  struct RulesetError {
    std::string text;
  };
  struct Panic {
    std::string text;
  };
  std::variant<NotFullyEnabled, InvalidExceptionPath, RulesetError, Panic> repr;

  std::string display() const;
  std::string debug() const;
};

struct LandlockException {
  std::string path;
  std::uint64_t access;  // Landlock ABI-1 access rights
};
std::string debug(const std::vector<LandlockException>& exceptions);

// The worker kind's exceptions on its worker directory: Prepare may write
// files, create regular files and remove files (it replaces whatever lies at
// "tmp-artifact" by a new file), Execute may read files. Panics for
// CheckPivotRoot.
std::vector<LandlockException> landlock_exceptions(const WorkerInfo& info);

kex::Result<void, LandlockError> enable_landlock(const WorkerInfo& info);

// In a new job process: a further Landlock layer with the job's exceptions
// (a layer only ever takes rights away). Also where the rights stay the same
// (an execution job), the layer puts the job in a domain of its own beneath
// its worker's, and a process may trace only processes in its own domain or
// beneath it: so the job cannot trace its worker, a parent of the same user
// in the fork path, nor another job.
kex::Result<void, LandlockError> narrow_landlock_for_job(const WorkerInfo& info);

// The probe: try_restrict with no exceptions, in a new thread.
kex::Result<void, LandlockError> check_can_enable_landlock();

namespace landlock {
// Handles every ABI-1 right, allows each exception's rights beneath its path
// (only the single-file rights when the path is not a directory), sets the
// no-new-privileges flag and restricts the calling thread. Anything short of
// full enforcement is NotFullyEnabled.
kex::Result<void, LandlockError> try_restrict(const std::vector<LandlockException>& exceptions);
}  // namespace landlock

}  // namespace kex_common
