// The command line of both programs, run as real processes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/e2e/e2e_util.h"

namespace kex_e2e {
namespace {

struct Run {
  ExitStatus status;
  std::string out, err;
};

// Runs one program to its end, waiting up to 20 seconds, and collects its status and output.
// ADD_FAILURE records a problem without ending the test, so after a failed spawn or wait the
// caller goes on with an empty Run.
Run run_program(const std::string& program, std::vector<std::string> args, std::string binary = "") {
  WorkerSpec spec = worker_spec(program);
#ifdef KEX_SANITIZE_BUILD
  // LeakSanitizer cannot stop the world once a probe has confined itself.
  spec.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
#endif
  // Replaces only the executable; the rest of the spec still comes from worker_spec(program).
  if (!binary.empty()) spec.binary = binary;
  spec.args = std::move(args);
  auto sim = NodeSim::spawn(spec);
  if (!sim) {
    ADD_FAILURE() << sim.error().display();
    return {};
  }
  auto status = sim->wait_exit(Millis(20'000));
  if (!status) {
    ADD_FAILURE() << status.error().display();
    return {};
  }
  return {*status, sim->stdout_text(), sim->stderr_text()};
}

struct CliCase {
  std::vector<std::string> args;  // "{word}" is the program's own word, "{other}" the other's
  int exit_code;
  std::string out;           // exact standard output
  std::string err_contains;  // a text standard error must contain
};

// Replaces an argument only when it is a placeholder as a whole, not when it contains one. For the
// word "runling", {"{other}"} becomes {"forgeling"}.
std::vector<std::string> expand(const std::vector<std::string>& args, const std::string& word) {
  std::string other = word == "forgeling" ? "runling" : "forgeling";
  std::vector<std::string> out;
  for (auto a : args) {
    if (a == "{word}") a = word;
    if (a == "{other}") a = other;
    out.push_back(a);
  }
  return out;
}

TEST(CommandLine, EveryRowOfTheTable) {
  // The table is rebuilt for each program because the expected texts contain its word. The version
  // and commit are spelled out in the rows, so they must match those of the tested build.
  for (const auto& word : worker_programs()) {
    const std::string help = word + " 1.7.0\ncommit: 4b9d2e0c7a1\n\nKEX worker that is called by quorvane.\n";
    const std::string misuse = "trying to run " + word + " binary with the ";
    const CliCase cases[] = {
        {{}, 0, help, ""},
        {{"-h"}, 0, help, ""},
        {{"--help"}, 0, help, ""},
        {{"-v"}, 0, "1.7.0\n", ""},
        {{"--version"}, 0, "1.7.0\n", ""},
        {{"--full-version"}, 0, "1.7.0-4b9d2e0c7a1\n", ""},
        {{"{other}"}, 101, "", misuse + (word == "forgeling" ? "runling" : "forgeling") + " subcommand"},
        {{"--HELP"}, 101, "", misuse + "--HELP subcommand"},
        {{"{word}", "--worker-dir-path", "/tmp"}, 101, "", "the --socket-path argument is required"},
        {{"{word}", "--socket-path", "/tmp/s"}, 101, "", "the --worker-dir-path argument is required"},
        {{"{word}", "--socket-path", "/tmp/s", "--bogus", "x"},
         101,
         "",
         "Unexpected argument found: --bogus"},
        {{"{word}", "--socket-path"}, 101, "", "--socket-path"},
        {{"--check-can-unshare-user-namespace-and-change-root"}, 101, "", "directory"},
    };
    for (const auto& c : cases) {
      auto args = expand(c.args, word);
      auto r = run_program(word, args);
      // Rebuilds the command line so that a failure message shows which row it belongs to.
      std::string shown = word;
      for (const auto& a : args) shown += " " + a;
      EXPECT_EQ(r.status, ExitStatus::exited(c.exit_code)) << shown << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << shown;
      EXPECT_TRUE(contains(r.err, c.err_contains)) << shown << ": " << r.err;
    }
  }
}

// Checks only the lower bound; the upper one is the 20-second wait in run_program. The steady
// clock keeps a change of the system time from distorting the measurement.
TEST(CommandLine, TestSleepTakesFiveSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_program("forgeling", {"test-sleep"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, ExitStatus::exited(0));
  EXPECT_EQ(r.out, "");
  EXPECT_GE(took, std::chrono::seconds(5));
}

TEST(CommandLine, ProbesSucceedHereAndFailWithTheirText) {
  // The process id in the name keeps test runs that overlap from sharing, and removing, each
  // other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kex-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& word : worker_programs()) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--check-can-enable-landlock"},
          {"--check-can-enable-seccomp"},
          {"--check-can-do-secure-clone"},
          {"--check-can-unshare-user-namespace-and-change-root", dir.string()}}) {
      auto r = run_program(word, args);
      EXPECT_EQ(r.status, ExitStatus::exited(0)) << word << " " << args[0] << ": " << r.err;
    }
    // The path does not exist, so the bind mount must fail. Standard error is compared in full,
    // which means the program may print nothing besides this line.
    auto bad = run_program(word, {"--check-can-unshare-user-namespace-and-change-root", "/nonexistent/kex"});
    EXPECT_EQ(bad.status, ExitStatus::exited(255));
    EXPECT_EQ(bad.err, "mount MS_BIND: No such file or directory (os error 2)\n");
  }
  std::filesystem::remove_all(dir);
}

// If the file cannot be opened, the stream is already in a failed state and the extraction leaves
// v at the fallback. A file that opens but does not start with a number gives 0 instead.
int read_proc_number(const char* path, int fallback) {
  std::ifstream in(path);
  int v = fallback;
  in >> v;
  return v;
}

// Both settings must permit it. Some kernels lack the second file, so a missing one counts as 1,
// which means no restriction from that setting.
bool unprivileged_user_namespaces_allowed() {
  return read_proc_number("/proc/sys/user/max_user_namespaces", 1) > 0 &&
         read_proc_number("/proc/sys/kernel/unprivileged_userns_clone", 1) == 1;
}

// Repeats the probes under user and group 65534, reached through setpriv. Only root can switch
// this way, hence the skip for other users.
TEST(CommandLine, ProbesAsAnUnprivilegedUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "SKIPPED: needs root and setpriv to switch to an unprivileged user";
  auto dir = std::filesystem::path("/tmp") / ("kex-probe-nobody-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The test creates the directory as root, but the probe enters it as another user, so the
  // permissions are opened to everyone.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string binary = built_worker_path("forgeling").string();
  for (std::vector<std::string> probe :
       {std::vector<std::string>{"--check-can-enable-landlock"},
        {"--check-can-enable-seccomp"},
        {"--check-can-do-secure-clone"},
        {"--check-can-unshare-user-namespace-and-change-root", dir.string()}}) {
    // setpriv takes its own options first and then the command to execute, so the worker's path
    // follows the options and the probe's arguments come last.
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", binary};
    args.insert(args.end(), probe.begin(), probe.end());
    auto r = run_program("forgeling", args, "/usr/bin/setpriv");
    // Where the kernel forbids user namespaces to unprivileged users the two
    // namespace probes must fail with their error text instead.
    bool needs_userns = probe[0] == "--check-can-do-secure-clone" || probe.size() > 1;
    // With max_user_namespaces at 0, for example, the clone and change-root probes must exit with
    // 255 while the landlock and seccomp probes must still exit with 0. The change-root probe is
    // recognised by its extra directory argument.
    int expected = needs_userns && !unprivileged_user_namespaces_allowed() ? 255 : 0;
    EXPECT_EQ(r.status, ExitStatus::exited(expected)) << probe[0] << ": " << r.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kex_e2e
