/*
 * Narrows the calling thread's file access with Landlock to what its worker kind needs. The worker
 * and the job entry points each choose a list of exceptions by kind and hand it to
 * landlock::try_restrict, which builds a ruleset, adds a rule per exception and only at the end
 * applies it. The worker's call comes first and the job's adds its layer on top. Failures come
 * back as one LandlockError variant, with a text form for people and a structural one for logs and
 * tests.
 */
#include "node/core/kex/common/worker/security/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/security/probe_thread.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "support/debug.h"
#include "support/panic.h"
#include "support/unique_fd.h"

namespace kex_common {
namespace {

std::string_view status_name(RulesetStatus s) {
  switch (s) {
    case RulesetStatus::FullyEnforced:
      return "FullyEnforced";
    case RulesetStatus::PartiallyEnforced:
      return "PartiallyEnforced";
    case RulesetStatus::NotEnforced:
      return "NotEnforced";
  }
  // Reached only by a value outside the enumerators.
  return "NotEnforced";
}

// Joins the names of the set bits in table order, so WriteFile with MakeReg gives "WriteFile |
// MakeReg". A zero mask gives an empty string, and a bit that is not in the table leaves no trace
// in the text.
std::string access_debug(std::uint64_t access) {
  static constexpr struct {
    std::uint64_t bit;
    const char* name;
  } kNames[] = {{kex::sys::kLandlockAccessFsExecute, "Execute"},
                {kex::sys::kLandlockAccessFsWriteFile, "WriteFile"},
                {kex::sys::kLandlockAccessFsReadFile, "ReadFile"},
                {kex::sys::kLandlockAccessFsReadDir, "ReadDir"},
                {kex::sys::kLandlockAccessFsRemoveDir, "RemoveDir"},
                {kex::sys::kLandlockAccessFsRemoveFile, "RemoveFile"},
                {kex::sys::kLandlockAccessFsMakeChar, "MakeChar"},
                {kex::sys::kLandlockAccessFsMakeDir, "MakeDir"},
                {kex::sys::kLandlockAccessFsMakeReg, "MakeReg"},
                {kex::sys::kLandlockAccessFsMakeSock, "MakeSock"},
                {kex::sys::kLandlockAccessFsMakeFifo, "MakeFifo"},
                {kex::sys::kLandlockAccessFsMakeBlock, "MakeBlock"},
                {kex::sys::kLandlockAccessFsMakeSym, "MakeSym"}};
  std::string out;
  for (const auto& n : kNames) {
    if (!(access & n.bit)) continue;
    if (!out.empty()) out += " | ";
    out += n.name;
  }
  return out;
}

// Takes the cause from errno, so call it directly after the failed call, before another call can
// overwrite errno.
kex::Err<LandlockError> ruleset_error(const char* what) {
  return kex::Err(LandlockError{
      LandlockError::RulesetError{std::string(what) + ": " + kex::IoError::last_os_error().display()}});
}

}  // namespace

std::string LandlockError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Each alternative needs its own branch: a type added to the variant without one would
        // reach the end of the lambda with no string to return.
        if constexpr (std::is_same_v<V, NotFullyEnabled>)
          return "Could not fully enable: " + std::string(status_name(v.status));
        if constexpr (std::is_same_v<V, InvalidExceptionPath>)
          return "Invalid exception path: " + kex::debug_quote(v.path);
        if constexpr (std::is_same_v<V, RulesetError>) return v.text;
        if constexpr (std::is_same_v<V, Panic>) return "A panic occurred in try_restrict: " + v.text;
      },
      repr);
}

std::string LandlockError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NotFullyEnabled>)
          return kex::debug_tuple("NotFullyEnabled", {std::string(status_name(v.status))});
        if constexpr (std::is_same_v<V, InvalidExceptionPath>)
          return kex::debug_tuple("InvalidExceptionPath", {kex::debug_quote(v.path)});
        if constexpr (std::is_same_v<V, RulesetError>)
          return kex::debug_tuple("RulesetError", {kex::debug_quote(v.text)});
        if constexpr (std::is_same_v<V, Panic>) return kex::debug_tuple("Panic", {kex::debug_quote(v.text)});
      },
      repr);
}

// Gives the exceptions a log form: a list of unnamed tuples, each a quoted path and its rights by
// name.
std::string debug(const std::vector<LandlockException>& exceptions) {
  std::vector<std::string> items;
  for (const auto& e : exceptions)
    items.push_back(kex::debug_tuple("", {kex::debug_quote(e.path), access_debug(e.access)}));
  return kex::debug_list(items);
}

namespace {

// The rights a Prepare worker shares with its job. The worker adds RemoveFile to them, so removal
// is the whole difference between the two lists.
constexpr std::uint64_t kPrepareJobAccess =
    kex::sys::kLandlockAccessFsWriteFile | kex::sys::kLandlockAccessFsMakeReg;

}  // namespace

std::vector<LandlockException> landlock_exceptions(const WorkerInfo& info) {
  switch (info.kind) {
    // ReadFile is absent, so a Prepare worker can create and write files here but cannot open them
    // for reading.
    case WorkerKind::Prepare:
      return {{info.worker_dir_path, kPrepareJobAccess | kex::sys::kLandlockAccessFsRemoveFile}};
    case WorkerKind::Execute:
      return {{info.worker_dir_path, kex::sys::kLandlockAccessFsReadFile}};
    case WorkerKind::CheckPivotRoot:
      break;
  }
  kex::panic("this should only be passed for checking pivot_root; qed");
}

namespace {

// What a job process of the kind may do there: what its worker may, except
// removing files.
std::vector<LandlockException> job_landlock_exceptions(const WorkerInfo& info) {
  // The worker's list cannot be reused for Prepare, as it would leave the job able to remove
  // files.
  if (info.kind == WorkerKind::Prepare) return {{info.worker_dir_path, kPrepareJobAccess}};
  return landlock_exceptions(info);
}

}  // namespace

namespace landlock {

kex::Result<void, LandlockError> try_restrict(const std::vector<LandlockException>& exceptions) {
  // A handled right is denied wherever no rule grants it, so an empty exception list denies them
  // all. A right missing from this mask would stay unrestricted.
  kex::UniqueFd ruleset(kex::sys::sys_landlock_create_ruleset(kex::sys::kLandlockAbi1HandledFs));
  if (!ruleset) {
    // ENOSYS means the kernel has no Landlock, EOPNOTSUPP that it is disabled. Both count as not
    // enforced, while other errors keep their own text.
    if (errno == ENOSYS || errno == EOPNOTSUPP)
      return kex::Err(LandlockError{LandlockError::NotFullyEnabled{RulesetStatus::NotEnforced}});
    return ruleset_error("failed to create a ruleset");
  }
  for (const auto& e : exceptions) {
    // O_PATH yields a descriptor that only names the place, which needs no read permission on it.
    // It is closed at the end of each round, once the rule is added.
    kex::UniqueFd path(::open(e.path.c_str(), O_PATH | O_CLOEXEC));
    // Whatever the cause, a failed open is reported by path alone. The ruleset is not applied yet,
    // so the thread gains no new limits from this call.
    if (!path) return kex::Err(LandlockError{LandlockError::InvalidExceptionPath{e.path}});
    struct stat st{};
    std::uint64_t access = e.access;
    // The kernel refuses a rule that gives directory rights such as MakeReg to a plain file, so
    // those bits are dropped for it and, for example, WriteFile stays.
    if (::fstat(path.get(), &st) == 0 && !S_ISDIR(st.st_mode)) access &= kex::sys::kLandlockAccessFile;
    if (kex::sys::sys_landlock_add_path_rule(ruleset.get(), access, path.get()) != 0)
      return ruleset_error("failed to add a rule");
  }
  // An unprivileged thread must promise not to gain privileges first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return ruleset_error("failed to set no_new_privs");
  // Only this call puts the rules into force, so all of them must be added before it. If it fails,
  // no-new-privileges stays set, since that flag cannot be cleared.
  if (kex::sys::sys_landlock_restrict_self(ruleset.get()) != 0)
    return ruleset_error("failed to restrict the thread");
  return {};
}

}  // namespace landlock

kex::Result<void, LandlockError> enable_landlock(const WorkerInfo& info) {
  // For CheckPivotRoot this panics, before anything is logged or restricted.
  auto exceptions = landlock_exceptions(info);
  KEX_TRACE(kLogTarget, "enabling landlock with exceptions: " + debug(exceptions),
            {"worker_info", info.debug()});
  return landlock::try_restrict(exceptions);
}

kex::Result<void, LandlockError> narrow_landlock_for_job(const WorkerInfo& info) {
  return landlock::try_restrict(job_landlock_exceptions(info));
}

// The empty list makes the strictest ruleset, and it goes away with the probe thread. A panic or a
// thread that cannot start comes back as LandlockError::Panic.
kex::Result<void, LandlockError> check_can_enable_landlock() {
  return run_probe_thread<LandlockError>(
      [] { return landlock::try_restrict({}); },
      [](std::string text) { return LandlockError{LandlockError::Panic{std::move(text)}}; });
}

}  // namespace kex_common
