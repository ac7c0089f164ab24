// kex_node_sim: plays the node for one worker from the shell. Starts the
// worker, sends the handshake and the requests, prints each reply (decoded
// as a host reply for forgeling, as an ExecuteResponse for runling) and the
// worker's exit status.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "node/core/kex/primitives/executor_params.h"
#include "node/core/kex/runling/execute_messages.h"
#include "support/panic.h"
#include "tests/e2e/node_sim.h"

namespace {

using namespace kex_e2e;
namespace ep = kex_primitives::executor_param;

// Printed to standard output by --help and to standard error by usage_error. The defaults quoted
// here (00000, 60000, 1, 120000) are plain text repeated from Options and parse_options, so a
// change of default has to be made in both places.
constexpr std::string_view kUsage = R"(usage: kex_node_sim --worker PATH --kind prepare|execute [options]

  --program-word W     the worker subcommand (default: the file name of PATH)
  --node-version V     passed as --node-impl-version
  --worker-dir D       use this worker directory and keep it (default: a fresh temporary one)
  --env NAME=VALUE     add a variable to the worker's otherwise empty environment (repeatable)
  --log FILTER         the same as --env KEX_LOG=FILTER
  --handshake BITS     five digits 0/1: secure validator mode, can enable landlock, can enable
                       seccomp, can unshare user namespace and change root, can do secure clone
                       (default 00000)
  --secure             set secure validator mode
  --param NAME[=N]     an executor parameter (repeatable): max-memory-pages, stack-logical-max,
                       stack-native-max, prechecking-max-memory, prep-timeout-precheck,
                       prep-timeout-prepare, exec-timeout-backing, exec-timeout-approval (ms),
                       bulk-memory
  --timeout-ms N       the request's CPU-time limit (default 60000)
  --repeat N           send the request N times (default 1)
  --wait-ms N          the bound of every wait (default 120000)
  --capture            capture the worker's output and print it at the end
  --times              print each request's time from sending to the reply, in microseconds

prepare:  --code FILE [--prechecking]
execute:  [--artifact FILE] (copied into the worker directory as "artifact")
          [--params-hex HEX | --params-file FILE] (the raw parameters, default empty)
)";

// Filled by parse_options, apart from `code`, which run loads once all options have been accepted.
// `spec` is what NodeSim::spawn receives; the rest shapes the traffic after the worker has
// started.
struct Options {
  WorkerSpec spec;
  std::string kind;
  kex_common::SecurityStatus status;
  kex_primitives::ExecutorParams params;
  std::string code_file;
  // Empty until run reads code_file. An artifact has no such field, because its bytes go straight
  // into spec.worker_dir_files.
  Bytes code;
  bool prechecking = false;
  std::string artifact_file;
  Bytes exec_params;
  std::uint64_t timeout_ms = 60'000;
  std::uint64_t repeat = 1;
  bool times = false;
};

// Status 2 keeps a bad command line apart from status 1, which run and main return for a failed
// session. Since it never returns, callers such as parse_param can end with it and need no result
// for the error case.
[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "kex_node_sim: " << text << "\n\n" << kUsage;
  std::exit(2);
}

// The whole text must be one decimal number. "12x" is refused because parsing stops before the x,
// "" and "-1" because no unsigned number starts there, and a value beyond 64 bits because
// from_chars reports it as out of range.
std::uint64_t parse_number(std::string_view option, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    usage_error(std::string(option) + ": not a number: " + std::string(text));
  return v;
}

// The range check has to come before the cast: 4294967295 passes, while 4294967296 would otherwise
// be cut down to 0 without a word.
std::uint32_t parse_u32(std::string_view option, std::string_view text) {
  std::uint64_t v = parse_number(option, text);
  if (v > UINT32_MAX) usage_error(std::string(option) + ": too large: " + std::string(text));
  return static_cast<std::uint32_t>(v);
}

// Splits at the first '=', so "max-memory-pages=32" becomes the name and "32". Without '=' the
// name is the whole text and the value is empty, which parse_number then refuses for each
// parameter that needs a number.
kex_primitives::ExecutorParam parse_param(std::string_view text) {
  const auto eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  // The test for npos is needed because npos + 1 wraps to 0, and substr(0) would hand back the
  // name as the value.
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
  using kex_primitives::KexExecKind;
  using kex_primitives::KexPrepKind;
  if (name == "bulk-memory") return ep::EnableBulkMemory{};
  if (name == "max-memory-pages") return ep::MaxMemoryPages{parse_u32(name, value)};
  if (name == "stack-logical-max") return ep::StackLogicalMax{parse_u32(name, value)};
  if (name == "stack-native-max") return ep::StackNativeMax{parse_u32(name, value)};
  if (name == "prechecking-max-memory") return ep::PrecheckingMaxMemory{parse_number(name, value)};
  if (name == "prep-timeout-precheck")
    return ep::KexPrepTimeout{KexPrepKind::Precheck, parse_number(name, value)};
  if (name == "prep-timeout-prepare")
    return ep::KexPrepTimeout{KexPrepKind::Prepare, parse_number(name, value)};
  if (name == "exec-timeout-backing")
    return ep::KexExecTimeout{KexExecKind::Backing, parse_number(name, value)};
  if (name == "exec-timeout-approval")
    return ep::KexExecTimeout{KexExecKind::Approval, parse_number(name, value)};
  usage_error("unknown executor parameter: " + std::string(name));
}

// Takes exactly five digits, so the indexing below stays in range.
kex_common::SecurityStatus parse_handshake(std::string_view bits) {
  if (bits.size() != 5 || bits.find_first_not_of("01") != std::string_view::npos)
    usage_error("--handshake wants five digits 0 or 1");
  // The digits are matched to the fields by position alone, so this depends on the order in which
  // SecurityStatus declares them. "10010" sets the first and the fourth.
  return {bits[0] == '1', bits[1] == '1', bits[2] == '1', bits[3] == '1', bits[4] == '1'};
}

// Reads the arguments in one pass and checks what is required only afterwards, so options may come
// in any order. A repeated option replaces its earlier value, except --env, --log and --param,
// which append.
Options parse_options(int argc, char** argv) {
  Options o;
  o.spec.timeout = Millis{120'000};
  o.spec.capture_output = false;
  // Kept aside until the loop is over, because --handshake assigns the whole status and would wipe
  // the mode in "--secure --handshake 00000".
  bool secure = false;
  std::optional<std::string> program_word;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i past the value, so the loop doesn't read it as an option. The next argument is taken
    // as it stands, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--worker") {
      o.spec.binary = value();
    } else if (arg == "--kind") {
      o.kind = value();
    } else if (arg == "--program-word") {
      program_word = value();
    } else if (arg == "--node-version") {
      o.spec.node_version = value();
    } else if (arg == "--worker-dir") {
      o.spec.worker_dir = value();
    } else if (arg == "--env") {
      const std::string kv = value();
      const auto eq = kv.find('=');
      if (eq == std::string::npos) usage_error("--env wants NAME=VALUE");
      // Only the first '=' separates, so "A=b=c" gives the variable A the value "b=c".
      o.spec.env.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (arg == "--log") {
      o.spec.env.push_back({"KEX_LOG", value()});
    } else if (arg == "--handshake") {
      o.status = parse_handshake(value());
    } else if (arg == "--secure") {
      secure = true;
    } else if (arg == "--param") {
      o.params.params.push_back(parse_param(value()));
    } else if (arg == "--timeout-ms") {
      o.timeout_ms = parse_number(arg, value());
    } else if (arg == "--repeat") {
      o.repeat = parse_number(arg, value());
    } else if (arg == "--wait-ms") {
      o.spec.timeout = Millis{parse_number(arg, value())};
    } else if (arg == "--times") {
      o.times = true;
    } else if (arg == "--capture") {
      o.spec.capture_output = true;
    } else if (arg == "--code") {
      o.code_file = value();
    } else if (arg == "--prechecking") {
      o.prechecking = true;
    } else if (arg == "--artifact") {
      o.artifact_file = value();
    } else if (arg == "--params-hex") {
      auto bytes = from_hex(value());
      // An empty argument is valid and gives empty parameters; only an odd length or a character
      // that is no hex digit ends up here.
      if (!bytes) usage_error("--params-hex: not an even number of hex digits");
      o.exec_params = std::move(*bytes);
    } else if (arg == "--params-file") {
      o.exec_params = read_file(value());
    } else {
      usage_error("unknown option: " + std::string(arg));
    }
  }
  if (secure) o.status.secure_validator_mode = true;
  if (o.spec.binary.empty()) usage_error("--worker is required");
  if (o.kind != "prepare" && o.kind != "execute") usage_error("--kind must be prepare or execute");
  if (o.kind == "prepare" && o.code_file.empty()) usage_error("--kind prepare needs --code");
  // Worked out after the loop because it depends on the binary, which may be named after
  // --program-word. For "/opt/forgeling" the default is "forgeling".
  o.spec.program_word = program_word.value_or(o.spec.binary.filename().string());
  return o;
}

int fail(const SimError& e) {
  std::cout << "error: " << e.display() << "\n";
  return 1;
}

// Builds the request once and sends it `repeat` times, waiting for each reply before the next
// send. The executor parameters travel inside every request. The first failed send or receive ends
// the loop and goes back to run.
SimResult<void> run_prepare(NodeSim& sim, const Options& o) {
  const auto kind =
      o.prechecking ? kex_common::PrepareJobKind::Prechecking : kex_common::PrepareJobKind::Compilation;
  auto request = make_prep_request(o.code, kind, kex::Duration::from_millis(o.timeout_ms));
  request.executor_params = o.params;
  for (std::uint64_t i = 1; i <= o.repeat; ++i) {
    KEX_TRY(sim.send_prepare_request(request));
    auto reply = KEX_TRY(sim.recv_prepare_reply());
    std::cout << "reply " << i << ": " << kex_common::debug(reply) << std::endl;
  }
  return {};
}

// Here the executor parameters go out once, in a handshake that must precede the first request;
// the requests carry only the raw parameters and the time limit.
SimResult<void> run_execute(NodeSim& sim, const Options& o) {
  KEX_TRY(sim.send_execute_handshake(o.params));
  for (std::uint64_t i = 1; i <= o.repeat; ++i) {
    // Taken before the send, so the printed time covers writing the request, the worker's run and
    // reading the reply, but not the decoding below.
    const auto sent = std::chrono::steady_clock::now();
    KEX_TRY(sim.send_execute_request(o.exec_params, kex::Duration::from_millis(o.timeout_ms)));
    // Received as raw bytes, so that a reply which can't be decoded can still be shown in hex.
    auto reply = KEX_TRY(sim.recv_frame());
    if (o.times)
      std::cout << "request " << i << ": "
                << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                         sent)
                       .count()
                << " us" << std::endl;
    auto response = kex_runling::decode_execute_response(reply);
    if (response) {
      std::cout << "reply " << i << ": " << kex_runling::debug(*response) << std::endl;
    } else {
      // Not treated as a failure: the loop goes on to the next request and the exit status is
      // unaffected.
      std::cout << "reply " << i << " (undecodable: " << response.error().display() << "): " << to_hex(reply)
                << std::endl;
    }
  }
  return {};
}

// Loads the input files before spawning, since the artifact has to be in the spec when the worker
// directory is filled.
int run(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  if (!o.code_file.empty()) o.code = read_file(o.code_file);
  if (!o.artifact_file.empty()) o.spec.worker_dir_files.push_back({"artifact", read_file(o.artifact_file)});
  auto spawned = NodeSim::spawn(o.spec);
  if (!spawned) return fail(spawned.error());
  NodeSim& sim = *spawned;
  std::cout << "worker: " << o.spec.binary.string() << " " << o.spec.program_word << ", pid "
            << sim.worker_pid() << "\nworker dir: " << sim.worker_dir().string() << std::endl;

  // `served` holds the first error, and each later step runs only while there is none. Whatever
  // happens, control reaches the shutdown below, so the worker's exit is reported after a failed
  // session too.
  auto served = sim.accept_connection();
  if (served) served = sim.send_handshake(o.status);
  if (served) served = o.kind == "prepare" ? run_prepare(sim, o) : run_execute(sim, o);
  if (!served) std::cout << "error: " << served.error().display() << "\n";

  // Must come before wait_exit: a worker waiting for its next request ends when it sees the
  // connection close, and would otherwise keep the wait going up to its bound.
  sim.close_socket();
  auto exit = sim.wait_exit();
  std::cout << "worker exit: " << (exit ? exit->display() : exit.error().display()) << std::endl;
  if (sim.parent_got_sigterm()) std::cout << "the worker sent SIGTERM to its parent" << std::endl;
  if (o.spec.capture_output)
    std::cout << "--- worker stderr ---\n"
              << sim.stderr_text() << "--- worker stdout ---\n"
              << sim.stdout_text();
  // Success means that the session ran and the worker's end was observed. The worker's own status
  // isn't counted, as forgeling exits with 1 even after an orderly close.
  return served && exit ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const kex::Panic& p) {
    // Panics thrown below run end here with status 1. Bad options and --help leave through
    // std::exit and don't pass this way.
    std::cerr << "kex_node_sim: " << p.text() << "\n";
    return 1;
  }
}
