/*
 * Turns a worker program's command line into one action and its exit status. worker_main sets up
 * the process, collects the arguments and hands them to dispatch, which answers information
 * requests by returning 0, ends the process inside a probe, or parses the options and calls the
 * entry function. Usage errors leave through misuse at the point where they are found, while a
 * kex::Panic travels up to worker_main and becomes status 101.
 */
#include "node/core/kex/common/worker_main.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker/job.h"
#include "node/core/kex/common/worker/security/change_root.h"
#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "platform/log/log.h"
#include "support/panic.h"

namespace kex_common {
namespace {

// Exits on the spot, so the checks that call it need no return path and the code after them can
// rely on the condition.
[[noreturn]] void misuse(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(101);
}

void print_help(std::string_view word) {
  std::printf("%.*s %.*s\ncommit: %.*s\n\n%.*s\n", static_cast<int>(word.size()), word.data(),
              static_cast<int>(kWorkerVersion.size()), kWorkerVersion.data(),
              static_cast<int>(kWorkerCommit.size()), kWorkerCommit.data(),
              static_cast<int>(kWorkerDescription.size()), kWorkerDescription.data());
}

// A probe ends the process: 0 on success, 255 after printing the error.
template <class R>
[[noreturn]] void finish_probe(const R& result) {
  if (result) std::exit(0);
  // Probes differ in their error type: one with a display() method is printed through it, any
  // other must offer c_str(). The choice is made at compile time, so the branch not taken need not
  // compile for that type.
  if constexpr (requires { result.error().display(); }) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
  } else {
    std::fprintf(stderr, "%s\n", result.error().c_str());
  }
  std::fflush(stderr);
  std::exit(255);
}

struct WorkerOptions {
  std::optional<std::string> socket_path;
  std::optional<std::string> worker_dir;
  std::optional<std::string> node_version;
};

// Options come in pairs after the subcommand. With {"runling", "--socket-path", "/s",
// "--worker-dir-path", "/w"} the loop visits indexes 1 and 3 and stops at 5. A repeated option
// keeps its last value, and the node version may stay unset.
WorkerOptions parse_worker_options(const std::vector<std::string>& args) {
  WorkerOptions o;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    std::optional<std::string>* slot = option == "--socket-path"         ? &o.socket_path
                                       : option == "--worker-dir-path"   ? &o.worker_dir
                                       : option == "--node-impl-version" ? &o.node_version
                                                                         : nullptr;
    if (!slot) misuse("Unexpected argument found: " + option);
    // Must come before the read of args[i + 1] below, which would run past the end for a trailing
    // option.
    if (i + 1 >= args.size()) misuse("a value is required for '" + option + "' but none was supplied");
    *slot = args[i + 1];
  }
  if (!o.socket_path) misuse("the --socket-path argument is required");
  if (!o.worker_dir) misuse("the --worker-dir-path argument is required");
  return o;
}

int dispatch(const std::vector<std::string>& args, std::string_view word, WorkerEntry entry) {
  if (args.empty()) {
    print_help(word);
    return 0;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") {
    print_help(word);
    return 0;
  }
  if (first == "-v" || first == "--version") {
    std::printf("%.*s\n", static_cast<int>(kWorkerVersion.size()), kWorkerVersion.data());
    return 0;
  }
  if (first == "--full-version") {
    std::printf("%s\n", full_version().c_str());
    return 0;
  }
  if (first == "test-sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  }
  // finish_probe does not return, so a matching probe never reaches the subcommand check further
  // down.
  if (first == "--check-can-enable-landlock") finish_probe(check_can_enable_landlock());
  if (first == "--check-can-enable-seccomp") finish_probe(check_can_enable_seccomp());
  if (first == "--check-can-do-secure-clone") finish_probe(check_can_do_secure_clone());
  if (first == "--check-can-unshare-user-namespace-and-change-root") {
    if (args.size() < 2) misuse("the change-root probe needs a directory");
    finish_probe(check_can_change_root(args[1]));
  }
  // Tested last, because the flags above are valid without the subcommand word.
  if (first != word)
    misuse("trying to run " + std::string(word) + " binary with the " + first + " subcommand");
  WorkerOptions o = parse_worker_options(args);
  entry(*o.socket_path, *o.worker_dir, o.node_version);
  return 1;  // the entry does not return
}

}  // namespace

std::string full_version() { return std::string(kWorkerVersion) + "-" + std::string(kWorkerCommit); }

int worker_main(int argc, char** argv, std::string_view program_word, WorkerEntry entry) {
  kex::log::init_worker_logging();
  record_original_parent();
  // A write to a closed socket or pipe is an error value, not a death.
  ::signal(SIGPIPE, SIG_IGN);
  // Without a program path, argv + 1 would lie beyond argv + argc and the range below would be
  // invalid.
  if (argc < 1) misuse("the argument list is empty: the program path is missing");
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return dispatch(args, program_word, entry);
  } catch (const kex::Panic& p) {
    std::fprintf(stderr, "%.*s panicked: %s\n", static_cast<int>(program_word.size()), program_word.data(),
                 p.text().c_str());
    return 101;
  }
}

}  // namespace kex_common
