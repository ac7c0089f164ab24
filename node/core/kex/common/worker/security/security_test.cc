// Each sandbox step cannot be undone, so every case runs in a forked child
// that reports through its exit status: 0 is a pass, other codes name the
// check that failed. Where the kernel forbids a feature the test is skipped
// visibly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "node/core/kex/common/worker/security/change_root.h"
#include "node/core/kex/common/worker/security/env.h"
#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "platform/log/capture.h"
#include "support/panic.h"

namespace kex_common {
namespace {

namespace fs = std::filesystem;

// Read code together with exited: the same number can be an exit status or a signal.
struct ChildStatus {
  bool exited;
  int code;  // exit status, or the signal
};

// Forks, runs the body in the child and waits for it. _exit skips the exit handlers and buffered
// output inherited from the test process. An exit status keeps only its low eight bits, so failure
// codes must lie between 1 and 255. A gtest assertion inside the body would not reach the parent,
// which is why bodies return numbers.
ChildStatus run_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

// A fresh directory holding one file "present".
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kex-sandbox-XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream(path / "present") << "data";
  }
  // The directories are created in the parent and children leave through _exit, so only the parent
  // removes them, after the child has ended.
  ~TempDir() { fs::remove_all(path); }
};

// Tries the real steps in a child, because they would otherwise replace the test process's own
// root.
bool can_change_root() {
  TempDir d;
  return run_in_child([&] { return check_can_change_root(d.path.string()) ? 0 : 1; }).code == 0;
}
bool can_landlock() {
  return run_in_child([] { return check_can_enable_landlock() ? 0 : 1; }).code == 0;
}

// Tries to open the path for writing, creating it if needed, and leaves a created file in place.
// After a refusal errno still holds the reason from open, which the change of root test reads.
bool can_write(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}
bool can_read(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(EnvCheck, OnlyTheLogFilterIsTolerated) {
  auto status = run_in_child([] {
    // The environment is emptied in the child alone, so the result does not depend on how the
    // tests were started.
    clearenv();
    setenv("KEX_LOG", "trace", 1);
    WorkerInfo info{1, WorkerKind::Prepare, std::nullopt, "/w"};
    kex::log::LogCapture capture("error");
    if (!check_env_vars_cleared(info)) return 1;
    if (!capture.lines().empty()) return 2;
    setenv("SECRET_TOKEN", "hunter2", 1);
    if (check_env_vars_cleared(info)) return 3;
    auto lines = capture.lines();
    // KEX_LOG is still set here, so exactly one line also shows that the filter variable is not
    // reported.
    if (lines.size() != 1) return 4;
    if (lines[0].find("env var was present that should have been removed") == std::string::npos) return 5;
    if (lines[0].find("key=SECRET_TOKEN") == std::string::npos) return 6;
    if (lines[0].find("hunter2") != std::string::npos) return 7;  // values are never logged
    return 0;
  });
  EXPECT_EQ(status.code, 0);
}

TEST(ChangeRoot, WorkerDirBecomesRootReadOnlyForExecute) {
  if (!can_change_root()) GTEST_SKIP() << "SKIPPED: user namespaces or pivot_root are not allowed here";
  struct Case {
    WorkerKind kind;
    bool writable;
  } cases[] = {
      {WorkerKind::Execute, false}, {WorkerKind::Prepare, true}, {WorkerKind::CheckPivotRoot, false}};
  // Each case needs its own child and directory, since a process whose root has changed cannot go
  // back for the next one.
  for (const auto& c : cases) {
    TempDir d;
    auto status = run_in_child([&] {
      auto r = change_root::try_restrict(d.path.string(), c.kind);
      if (!r) return 1;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator("/")) names.push_back(e.path().filename());
      // An exact match shows that nothing of the old root is visible. The listing comes before the
      // write attempt, which adds a file in the Prepare case.
      if (names != std::vector<std::string>{"present"}) return 2;
      if (!can_read("/present")) return 3;
      if (can_write("/new-file") != c.writable) return 4;
      // EROFS ties the refusal to the read-only mount rather than to file permissions. Keep this
      // right after can_write, before errno can change.
      if (!c.writable && errno != EROFS) return 5;
      return 0;
    });
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0) << debug(c.kind);
  }
}

TEST(ChangeRoot, MissingDirectoryFailsAtTheBindMount) {
  if (!can_change_root()) GTEST_SKIP() << "SKIPPED: user namespaces or pivot_root are not allowed here";
  auto status = run_in_child([] {
    auto r = change_root::try_restrict("/nonexistent/kex-dir", WorkerKind::Execute);
    if (r) return 1;
    // The bind mount is the first step that uses the directory, so this text also shows that the
    // steps before it succeeded.
    return r.error().display() == "mount MS_BIND: No such file or directory (os error 2)" ? 0 : 2;
  });
  EXPECT_EQ(status.code, 0);
}

TEST(Landlock, EachKindGetsExactlyItsAccess) {
  if (!can_landlock()) GTEST_SKIP() << "SKIPPED: Landlock is not enabled in this kernel";
  TempDir outside;
  // Prepare as a worker and as a job differ only in remove_inside: the job's layer lacks
  // RemoveFile, and a right must be granted by each layer to remain.
  struct Case {
    WorkerKind kind;
    bool job;  // the job's layer on top of the worker's
    bool read_inside, create_inside, remove_inside;
  } cases[] = {{WorkerKind::Execute, false, true, false, false},
               {WorkerKind::Execute, true, true, false, false},
               {WorkerKind::Prepare, false, false, true, true},
               {WorkerKind::Prepare, true, false, true, false}};
  for (const auto& c : cases) {
    TempDir d;
    // Created by the parent before any restriction, since an Execute child could not create it.
    std::ofstream(d.path / "removable") << "x";
    auto status = run_in_child([&] {
      WorkerInfo info{1, c.kind, std::nullopt, d.path.string()};
      if (!enable_landlock(info)) return 1;
      // Stacks the job's layer on the worker's within one process, in the order a real job would
      // meet them.
      if (c.job && !narrow_landlock_for_job(info)) return 8;
      if (can_read((d.path / "present").c_str()) != c.read_inside) return 2;
      if (can_write((d.path / "tmp-artifact").c_str()) != c.create_inside) return 3;
      // Expected to fail in every case, as neither kind is granted MakeDir.
      if (mkdir((d.path / "sub").c_str(), 0700) == 0) return 4;
      // This file exists and is readable before the restriction, so a failure comes from Landlock
      // and not from a missing file.
      if (can_read((outside.path / "present").c_str())) return 5;
      if (can_write((outside.path / "x").c_str())) return 6;
      if ((unlink((d.path / "removable").c_str()) == 0) != c.remove_inside) return 7;
      return 0;
    });
    EXPECT_EQ(status.code, 0) << debug(c.kind) << (c.job ? " job" : " worker");
  }
}

TEST(Landlock, RemovedExceptionPathAndErrorForms) {
  if (!can_landlock()) GTEST_SKIP() << "SKIPPED: Landlock is not enabled in this kernel";
  auto status = run_in_child([] {
    WorkerInfo info{1, WorkerKind::Execute, std::nullopt, "/nonexistent/kex-dir"};
    // The missing directory is found when the exception path is opened, so the child ends with
    // InvalidExceptionPath and no new layer.
    auto r = enable_landlock(info);
    if (r) return 1;
    if (r.error().debug() != "InvalidExceptionPath(\"/nonexistent/kex-dir\")") return 2;
    if (r.error().display() != "Invalid exception path: \"/nonexistent/kex-dir\"") return 3;
    return 0;
  });
  EXPECT_EQ(status.code, 0);
  // Built by hand, because a kernel that passed the skip check above would not produce this error.
  LandlockError not_enabled{LandlockError::NotFullyEnabled{RulesetStatus::NotEnforced}};
  EXPECT_EQ(not_enabled.debug(), "NotFullyEnabled(NotEnforced)");
  EXPECT_EQ(not_enabled.display(), "Could not fully enable: NotEnforced");
  WorkerInfo probe{1, WorkerKind::CheckPivotRoot, std::nullopt, "/"};
  // This can run in the test process itself: the panic comes while choosing the exceptions, before
  // any Landlock call.
  EXPECT_THROW(landlock_exceptions(probe), kex::Panic);
}

TEST(Seccomp, NetworkCallsKillTheProcess) {
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"socket", [] { socket(AF_INET, SOCK_STREAM, 0); }},
      {"socketpair",
       [] {
         int sv[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
       }},
      {"connect", [] { connect(-1, nullptr, 0); }},
      {"io_uring_setup", [] { syscall(425, 1, nullptr); }},
      // getpid through the i386 entry, from a second thread: the filter
      // serves x86-64 alone, and kills the whole process, not the thread.
      {"another architecture",
       [] {
         std::thread t([] {
           long nr = 20;
           asm volatile("int $0x80" : "+a"(nr) : : "memory");
         });
         // If only the thread were killed, join would return and the child would exit with 2. With
         // the whole process killed, it never returns.
         t.join();
       }},
  };
  for (const auto& c : cases) {
    auto status = run_in_child([&] {
      if (!seccomp::try_restrict()) return 1;
      c.call();
      // Reached only if the call came back, which then shows as a normal exit and fails the test.
      return 2;
    });
    EXPECT_FALSE(status.exited) << c.what;
    // A process killed by the filter is reported to its parent as ended by SIGSYS.
    EXPECT_EQ(status.code, SIGSYS) << c.what;
  }
  // Other calls still work, in the restricted process and in its children.
  auto ok = run_in_child([] {
    if (!seccomp::try_restrict()) return 1;
    // The filter is inherited across fork, so the grandchild runs under it too, and the nested
    // helper shows that fork and waitpid still work.
    auto inner = run_in_child([] { return getpid() > 0 ? 0 : 1; });
    return inner.exited && inner.code == 0 ? 0 : 3;
  });
  EXPECT_EQ(ok.code, 0);
}

}  // namespace
}  // namespace kex_common
