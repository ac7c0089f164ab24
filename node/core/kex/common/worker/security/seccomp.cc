/*
 * Builds a seccomp filter in a libseccomp context and loads it into the kernel as the last step,
 * so an earlier failure leaves no filter behind. The worker entry point applies it to the calling
 * thread, while the check applies the same filter to a thread of its own. Errors keep building
 * apart from installing.
 */
#include "node/core/kex/common/worker/security/seccomp.h"

#include <seccomp.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>

#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/security/probe_thread.h"
#include "platform/log/log.h"
#include "support/debug.h"

namespace kex_common {
namespace {

// The io_uring calls belong here because a ring can carry socket and connect operations without
// making those system calls.
constexpr int kBlockedSyscalls[] = {
    SCMP_SYS(socketpair),     SCMP_SYS(socket),         SCMP_SYS(connect),
    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
};

// libseccomp returns a negated errno, so an rc of -22 becomes the text for 22, "Invalid argument".
std::string libseccomp_text(const char* what, int rc) {
  return std::string(what) + ": " + std::strerror(-rc);
}

// Frees the context on every return path, also after a successful load, since the kernel keeps its
// own copy of the filter.
struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

// With the first two alternatives ruled out, std::get<Panic> finds its type.
std::string SeccompError::display() const {
  if (const auto* s = std::get_if<Seccomp>(&repr)) return s->text;
  if (const auto* b = std::get_if<Backend>(&repr)) return b->text;
  return "A panic occurred in try_restrict: " + std::get<Panic>(repr).text;
}

std::string SeccompError::debug() const {
  if (const auto* s = std::get_if<Seccomp>(&repr))
    return kex::debug_tuple("Seccomp", {kex::debug_quote(s->text)});
  if (const auto* b = std::get_if<Backend>(&repr))
    return kex::debug_tuple("Backend", {kex::debug_quote(b->text)});
  return kex::debug_tuple("Panic", {kex::debug_quote(std::get<Panic>(repr).text)});
}

namespace seccomp {

kex::Result<void, SeccompError> try_restrict() {
  std::unique_ptr<void, FilterDeleter> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return kex::Err(SeccompError{SeccompError::Backend{"seccomp_init failed"}});
  // The filter serves x86-64 alone; a call made under another architecture's
  // numbers kills the process as a blocked call does.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc < 0)
    return kex::Err(
        SeccompError{SeccompError::Backend{libseccomp_text("setting the bad-architecture action", rc)}});
  // No-new-privileges is set by hand just before loading, not by libseccomp.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0); rc < 0)
    return kex::Err(
        SeccompError{SeccompError::Backend{libseccomp_text("setting the no-new-privileges attribute", rc)}});
  // The final 0 means no argument conditions, so a call matches whatever it is passed.
  for (int nr : kBlockedSyscalls) {
    if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_KILL_PROCESS, nr, 0); rc < 0)
      return kex::Err(SeccompError{SeccompError::Backend{libseccomp_text("adding a rule", rc)}});
  }
  // This must come before loading: the kernel refuses a filter from an unprivileged thread without
  // the flag, and libseccomp was told above not to set it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return kex::Err(
        SeccompError{SeccompError::Seccomp{std::string("setting no_new_privs: ") + std::strerror(errno)}});
  if (int rc = seccomp_load(ctx.get()); rc < 0)
    return kex::Err(SeccompError{SeccompError::Seccomp{libseccomp_text("loading the filter", rc)}});
  return {};
}

}  // namespace seccomp

kex::Result<void, SeccompError> enable_seccomp(const WorkerInfo& info) {
  KEX_TRACE(kLogTarget, "enabling seccomp", {"worker_info", info.debug()});
  return seccomp::try_restrict();
}

// A filter cannot be removed once loaded, so the trial is left to a thread that ends with it.
kex::Result<void, SeccompError> check_can_enable_seccomp() {
  return run_probe_thread<SeccompError>(
      [] { return seccomp::try_restrict(); },
      [](std::string text) { return SeccompError{SeccompError::Panic{std::move(text)}}; });
}

}  // namespace kex_common
