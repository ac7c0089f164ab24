// engine_diff_fuzz: random valid modules from binaryen's `wasm-opt -ttf`,
// every export run by binaryen's interpreter (the reference) and by this
// engine under each setup of kSetups; results, logged values and the fact of
// a trap must agree.
//
//   engine_diff_fuzz [--seeds FIRST:COUNT | --seed N | --module FILE.wasm]
//                    [--features mvp|post-mvp|all] [--setup NAME] [--work DIR]
//                    [--timeout S] [--progress]
//   engine_diff_fuzz --reduce KEPT_DIR [--setup NAME]
//
// Each seed gives one module per feature set, built in DIR/<features>-<seed>/
// (default DIR: $TMPDIR/engine_diff_fuzz) and removed when it agrees; a module
// that does not is kept there with what each side printed, and the command
// that reproduces it is printed. --module runs a given module (a reduced
// one, say) in place of a generated one; --setup runs one setup only. Exit
// status: 0 when everything agreed, 1 on a mismatch, 2 on bad arguments, 3
// when a module ran longer than the timeout, 4 when the tools failed on a
// module (and nothing disagreed), 77 (CTest's skip) when binaryen or wabt is
// not on PATH.
//
// --reduce shrinks a kept module with binaryen's wasm-reduce while it keeps
// disagreeing (under the one setup, if given), into KEPT_DIR/reduced.wasm and
// reduced.wat, and runs the comparison on the result once more.
//
// Values compare bit for bit, NaNs included: a setup with canonicalisation
// runs the module against a reference whose NaN results are made canonical
// too; a setup without it runs a variant of the module that makes no NaN
// (see binaryen.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/compiler/precompile.h"
#include "platform/engine/engine.h"
#include "platform/engine/fuzz/binaryen.h"
#include "platform/engine/fuzz/compare.h"
#include "platform/engine/fuzz/diff_run.h"
#include "platform/engine/fuzz/engine_run.h"

namespace {

using namespace kex::engine;
using namespace kex::engine::diff_fuzz;
using kex::Err;
using kex::Result;

Result<std::vector<std::uint8_t>, Error> all_optimized(const Engine& engine,
                                                       std::span<const std::uint8_t> wasm) {
  return kex::engine::internal::precompile_with_tier(engine, wasm, kex::engine::internal::Tier::Optimized);
}

// The engine configurations every module runs under, one row each. A row
// that needs an engine option outside Config supplies its own `create`; one
// that forces a code generator its own `precompile`. At Speed the tier rule
// picks a code generator per function and None sends every function to the
// baseline one; the optimized rows put every function through the
// optimising one, whatever the rule would pick.
struct Setup {
  std::string_view name;
  OptLevel opt_level;
  bool nan_canonicalization;
  Result<Engine, Error> (*create)(const Config&) = &Engine::create;
  Precompile precompile = nullptr;
};

constexpr Setup kSetups[] = {
    {"none", OptLevel::None, false},
    {"none+nan", OptLevel::None, true},
    {"speed", OptLevel::Speed, false},
    {"speed+nan", OptLevel::Speed, true},
    {"optimized", OptLevel::Speed, false, &Engine::create, &all_optimized},
    {"optimized+nan", OptLevel::Speed, true, &Engine::create, &all_optimized},
};
constexpr std::size_t kSetupCount = std::size(kSetups);

// --- files -------------------------------------------------------------------

Result<std::vector<std::uint8_t>, std::string> read_bytes(const std::string& path) {
  const std::string text = KEX_TRY(read_text(path));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// --- the run -----------------------------------------------------------------

// The module under way, for the signal handlers below: written before each
// module, read only by them.
char g_current_module[1024] = "";

void report_and_die(int signal) {
  const char prefix[] = "\nengine_diff_fuzz: ";
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  const char* what = signal == SIGALRM ? "ran out of time on " : "died on ";
  w = ::write(STDERR_FILENO, what, std::strlen(what));
  w = ::write(STDERR_FILENO, g_current_module, std::strlen(g_current_module));
  if (signal == SIGALRM) ::_exit(3);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Installed before the engine's trap handlers, which pass the faults that
// are not guest traps on to these.
void install_crash_reports() {
  for (int signal : {SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction action{};
    action.sa_handler = report_and_die;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

struct Options {
  std::uint64_t first_seed = 1;
  std::uint64_t seed_count = 20;
  std::optional<std::string> module_path;
  std::optional<std::string> setup;
  std::optional<std::string> reduce;
  std::vector<const FeatureSet*> features;
  std::string work;
  unsigned timeout_seconds = 120;
  bool progress = false;
  std::string program;
};

class Harness {
 public:
  Harness(Options options, Tools tools)
      : options_(std::move(options)),
        tools_(std::move(tools)),
        engines_(feature_sets().size() * kSetupCount) {}

  int run() {
    if (options_.module_path) {
      for (const FeatureSet* features : options_.features) run_module(*features, std::nullopt);
    } else {
      for (std::uint64_t i = 0; i < options_.seed_count; ++i)
        for (const FeatureSet* features : options_.features) run_module(*features, options_.first_seed + i);
    }
    print_summary();
    if (mismatch_count_ > 0) return 1;
    return error_count_ > 0 ? 4 : 0;
  }

 private:
  std::string label(const FeatureSet& features, std::optional<std::uint64_t> seed) const {
    if (seed) return std::string(features.name) + " seed " + std::to_string(*seed);
    return std::string(features.name) + " module " + *options_.module_path;
  }

  std::string reproduce_command(const FeatureSet& features, std::optional<std::uint64_t> seed) const {
    std::string command = options_.program + " --features " + std::string(features.name);
    if (options_.setup) command += " --setup " + *options_.setup;
    command += seed ? " --seed " + std::to_string(*seed) : " --module " + *options_.module_path;
    return command + " --work " + options_.work;
  }

  Result<const Engine*, std::string> engine(std::size_t setup, const FeatureSet& features) {
    const std::size_t set = static_cast<std::size_t>(&features - feature_sets().data());
    std::optional<Engine>& slot = engines_[set * kSetupCount + setup];
    if (!slot) {
      Config config;
      config.opt_level = kSetups[setup].opt_level;
      config.nan_canonicalization = kSetups[setup].nan_canonicalization;
      config.features = features.engine;
      auto created = kSetups[setup].create(config);
      if (!created)
        return Err("cannot create the engine " + std::string(kSetups[setup].name) + ": " +
                   created.error().display());
      slot = std::move(*created);
    }
    return &*slot;
  }

  // The module's files, ready for both sides: generated from the seed, or
  // copied from --module.
  Result<void, std::string> build(const FeatureSet& features, std::optional<std::uint64_t> seed,
                                  const ModuleFiles& files) {
    std::error_code error;
    std::filesystem::remove_all(files.dir, error);
    std::filesystem::create_directories(files.dir, error);
    if (error) return Err("cannot create " + files.dir + ": " + error.message());
    if (seed) {
      const std::vector<std::uint8_t> input = fuzz_input(*seed);
      KEX_TRY(write_text(files.input(),
                         std::string_view(reinterpret_cast<const char*>(input.data()), input.size())));
      KEX_TRY(generate(tools_, features, files));
    } else {
      KEX_TRY(copy_file(*options_.module_path, files.generated()));
    }
    return prepare(tools_, features, files);
  }

  void run_module(const FeatureSet& features, std::optional<std::uint64_t> seed) {
    const std::string name = label(features, seed);
    std::snprintf(g_current_module, sizeof g_current_module, "%s\n  reproduce: %s\n", name.c_str(),
                  reproduce_command(features, seed).c_str());
    if (options_.progress) std::fprintf(stderr, "engine_diff_fuzz: %s\n", name.c_str());
    ::alarm(options_.timeout_seconds);
    const ModuleFiles files{options_.work + "/" + std::string(features.name) + "-" +
                            (seed ? std::to_string(*seed) : std::string("module"))};
    std::vector<std::string> mismatches;
    auto compared = compare_module(features, seed, files, mismatches);
    ::alarm(0);
    if (compared && mismatches.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(files.dir, ignored);
      return;
    }
    const std::string where =
        "\n  kept in " + files.dir + "\n  reproduce: " + reproduce_command(features, seed);
    for (const std::string& mismatch : mismatches) {
      std::printf("MISMATCH %s: %s%s\n", name.c_str(), mismatch.c_str(), where.c_str());
      ++mismatch_count_;
    }
    if (!compared) {
      std::printf("ERROR %s: %s%s\n", name.c_str(), compared.error().c_str(), where.c_str());
      ++error_count_;
    }
    std::fflush(stdout);
  }

  // Appends each setup's difference to `mismatches`; fails when the module
  // could not be made or run by the reference.
  Result<void, std::string> compare_module(const FeatureSet& features, std::optional<std::uint64_t> seed,
                                           const ModuleFiles& files, std::vector<std::string>& mismatches) {
    KEX_TRY(build(features, seed, files));
    // See binaryen.h for why two modules run.
    const ReferenceRun reference =
        KEX_TRY(run_reference(tools_, features, files, files.reference(), files.reference_output()));
    const ReferenceRun denan_reference =
        KEX_TRY(run_reference(tools_, features, files, files.denan(), files.denan_output()));
    const std::vector<std::uint8_t> wasm = KEX_TRY(read_bytes(files.module()));
    const std::vector<std::uint8_t> denan_wasm = KEX_TRY(read_bytes(files.denan()));
    ++tally_.modules;
    tally_.exports += reference.calls.size();
    for (std::size_t setup = 0; setup < kSetupCount; ++setup) {
      if (options_.setup && *options_.setup != kSetups[setup].name) continue;
      const Engine* engine_for_setup = KEX_TRY(engine(setup, features));
      const bool canonicalising = kSetups[setup].nan_canonicalization;
      const EngineRun ours =
          run_guarded(*engine_for_setup, canonicalising ? wasm : denan_wasm, kSetups[setup].precompile);
      const std::string setup_name(kSetups[setup].name);
      auto mismatch = compare_runs(canonicalising ? reference : denan_reference, ours, tally_);
      if (!mismatch) continue;
      mismatches.push_back("setup " + setup_name + ": " + *mismatch);
      KEX_TRY(write_text(files.dir + "/engine-" + setup_name + ".txt", engine_run_text(ours)));
    }
    return {};
  }

  // A panic inside the engine is a finding like any other.
  static EngineRun run_guarded(const Engine& engine, std::span<const std::uint8_t> wasm,
                               Precompile precompile) {
    try {
      return run_in_engine(engine, wasm, precompile);
    } catch (const std::exception& e) {
      EngineRun run;
      run.failure = EngineFailure{"compile", std::string("panic: ") + e.what()};
      return run;
    }
  }

  void print_summary() const {
    std::printf("engine_diff_fuzz: %" PRIu64 " modules, %" PRIu64 " exported functions, %" PRIu64
                " runs of a module (setups:",
                tally_.modules, tally_.exports, tally_.runs);
    for (const Setup& setup : kSetups) {
      if (options_.setup && *options_.setup != setup.name) continue;
      std::printf(" %.*s", static_cast<int>(setup.name.size()), setup.name.data());
    }
    std::printf(")\n  calls compared: %" PRIu64 " (%" PRIu64 " trapped), logged values compared: %" PRIu64
                "\n",
                tally_.calls, tally_.calls_trapped, tally_.logs);
    for (const auto& [reason, count] : tally_.skipped_runs)
      std::printf("  runs skipped, %s: %" PRIu64 "\n", reason.c_str(), count);
    for (const auto& [reason, count] : tally_.skipped_calls)
      std::printf("  calls skipped, %s: %" PRIu64 "\n", reason.c_str(), count);
    std::printf("  mismatches: %" PRIu64 ", modules the tools failed on: %" PRIu64 "\n", mismatch_count_,
                error_count_);
  }

  Options options_;
  Tools tools_;
  Tally tally_;
  std::uint64_t mismatch_count_ = 0;
  std::uint64_t error_count_ = 0;
  std::vector<std::optional<Engine>> engines_;  // by feature set, then setup
};

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The feature set a kept directory was made with: its name begins with it.
const FeatureSet* features_of_kept(const std::string& dir) {
  const std::string name = std::filesystem::path(dir).filename().string();
  for (const FeatureSet& set : feature_sets())
    if (name.rfind(std::string(set.name) + "-", 0) == 0) return &set;
  return nullptr;
}

// wasm-reduce keeps a candidate when the command's exit status and output
// are the original's: the output goes nowhere, so any disagreement (status
// 1) keeps it, a module the tools fail on (status 4) does not.
int reduce(Options options, const Tools& tools) {
  const std::string dir = *options.reduce;
  const FeatureSet* features = features_of_kept(dir);
  const std::string wasm_reduce = find_on_path("wasm-reduce");
  if (!features || wasm_reduce.empty()) {
    std::fprintf(stderr, "engine_diff_fuzz: %s\n",
                 !features ? ("cannot tell the features of " + dir).c_str() : "wasm-reduce is not on PATH");
    return 2;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string scratch = dir + "/reduce";
  std::error_code error;
  std::filesystem::create_directories(scratch, error);
  std::string command = shell_quoted(self) + " --module " + shell_quoted(scratch + "/test.wasm") +
                        " --features " + std::string(features->name) + " --work " +
                        shell_quoted(scratch + "/work");
  if (options.setup) command += " --setup " + *options.setup;
  command += " >/dev/null 2>&1";
  std::string flags;
  for (const std::string& flag : features->binaryen_flags) flags += (flags.empty() ? "" : " ") + flag;
  std::vector<std::string> argv = {wasm_reduce,
                                   dir + "/generated.wasm",
                                   "--command",
                                   command,
                                   "-t",
                                   scratch + "/test.wasm",
                                   "-w",
                                   dir + "/reduced.wasm",
                                   "--timeout",
                                   "60",
                                   "--extra-flags",
                                   flags};
  argv.insert(argv.end(), features->binaryen_flags.begin(), features->binaryen_flags.end());
  std::printf("engine_diff_fuzz: reducing %s/generated.wasm (log in %s/log.txt)\n", dir.c_str(),
              scratch.c_str());
  std::fflush(stdout);
  if (auto reduced = run_program(argv, scratch + "/log.txt", scratch + "/log.txt"); !reduced) {
    std::fprintf(stderr, "engine_diff_fuzz: %s\n", reduced.error().c_str());
    return 4;
  }
  std::vector<std::string> disassemble = {tools.wasm2wat, dir + "/reduced.wasm", "-o", dir + "/reduced.wat"};
  disassemble.insert(disassemble.end(), features->wabt_flags.begin(), features->wabt_flags.end());
  if (auto text = run_program(disassemble, scratch + "/wasm2wat.txt", scratch + "/wasm2wat.txt"); !text)
    std::fprintf(stderr, "engine_diff_fuzz: %s\n", text.error().c_str());
  std::printf("engine_diff_fuzz: reduced to %s/reduced.wasm and reduced.wat\n", dir.c_str());
  options.reduce.reset();
  options.module_path = dir + "/reduced.wasm";
  options.features = {features};
  options.work = scratch;
  install_crash_reports();
  Harness harness(std::move(options), tools);
  return harness.run();
}

bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  options.program = argv[0];
  const char* tmp = std::getenv("TMPDIR");
  options.work = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine_diff_fuzz";
  std::string features = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--progress") {
      options.progress = true;
      continue;
    }
    if (!value) return std::nullopt;
    ++i;
    if (arg == "--seeds") {
      std::string range = value;
      const std::size_t colon = range.find(':');
      if (colon == std::string::npos || !parse_u64(range.substr(0, colon).c_str(), options.first_seed) ||
          !parse_u64(range.substr(colon + 1).c_str(), options.seed_count))
        return std::nullopt;
    } else if (arg == "--seed") {
      if (!parse_u64(value, options.first_seed)) return std::nullopt;
      options.seed_count = 1;
    } else if (arg == "--module") {
      options.module_path = std::filesystem::absolute(value).string();
    } else if (arg == "--reduce") {
      options.reduce = std::filesystem::absolute(value).lexically_normal().string();
      if (!options.reduce->empty() && options.reduce->back() == '/') options.reduce->pop_back();
    } else if (arg == "--features") {
      features = value;
    } else if (arg == "--setup") {
      options.setup = value;
      auto named = [&](const Setup& s) { return s.name == value; };
      if (std::none_of(std::begin(kSetups), std::end(kSetups), named)) return std::nullopt;
    } else if (arg == "--work") {
      options.work = std::filesystem::absolute(value).string();
    } else if (arg == "--timeout") {
      std::uint64_t seconds = 0;
      if (!parse_u64(value, seconds) || seconds == 0 || seconds > 86400) return std::nullopt;
      options.timeout_seconds = static_cast<unsigned>(seconds);
    } else {
      return std::nullopt;
    }
  }
  for (const FeatureSet& set : feature_sets())
    if (features == "all" || features == set.name) options.features.push_back(&set);
  if (options.features.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: %s [--seeds FIRST:COUNT | --seed N | --module FILE.wasm] [--features mvp|post-mvp|all]\n"
        "          [--setup NAME] [--work DIR] [--timeout SECONDS] [--progress]\n"
        "       %s --reduce KEPT_DIR [--setup NAME]\n",
        argv[0], argv[0]);
    return 2;
  }
  auto tools = find_tools();
  if (!tools) {
    std::printf("engine_diff_fuzz: SKIPPED: %s is not on PATH (it comes with Debian's %s package)\n",
                tools.error().c_str(), tools.error() == "wasm-opt" ? "binaryen" : "wabt");
    return 77;
  }
  if (options->reduce) return reduce(std::move(*options), *tools);
  install_crash_reports();
  Harness harness(std::move(*options), std::move(*tools));
  return harness.run();
}
