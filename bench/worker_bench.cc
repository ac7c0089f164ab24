// kex_worker_bench: what a request costs as the node sees it, through the
// real forgeling and runling started by the node simulator.
//
// Latency (the default): the wall time from sending a request to having its
// reply, for execute requests of the sample's validate_block and for prepare
// requests of the sample, in fork mode and in the full sandbox. The workers
// run side by side and are asked in interleaved rounds, so a noisy moment
// falls on every side; each side is reported as its median with the 10th and
// 90th percentiles, and as the ratio of its median to fork mode's with the
// lowest and highest ratio of the rounds' medians.
//
// Memory (--memory): the peak resident size of a worker (its VmHWM once it
// has replied) and of its job (the job's VmHWM, sampled while it runs) for a
// prepare request whose module carries a 200 MiB custom section and for an
// execute request with 200 MiB of parameters.
//
// Pin for timing: --node-cpu and --worker-cpu put the simulator and the
// workers (with their jobs) on fixed cores; the same core for both is the
// strictest setting.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/core/kex/runling/execute_messages.h"
#include "platform/engine/testing/module_bytes.h"
#include "support/panic.h"
#include "tests/e2e/node_sim.h"

namespace {

using namespace kex_e2e;
using Clock = std::chrono::steady_clock;
using kex_common::SecurityStatus;

struct Options {
  int rounds = 10;
  int execute_requests = 50;  // per worker and round
  int prepare_requests = 4;   // per worker and round
  std::optional<int> node_cpu;
  std::optional<int> worker_cpu;
  bool memory = false;
  // Another build's worker programs, run as further sides to compare with.
  std::optional<std::filesystem::path> baseline;
};

[[noreturn]] void usage(const std::string& text) {
  std::cerr << "kex_worker_bench: " << text
            << "\nusage: kex_worker_bench [--rounds R] [--execute-requests K] [--prepare-requests P]\n"
               "                        [--node-cpu N] [--worker-cpu N] [--baseline BIN_DIR] [--memory]\n";
  std::exit(2);
}

int parse_int(std::string_view option, std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0)
    usage(std::string(option) + ": " + std::string(text));
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return parse_int(arg, argv[++i]);
    };
    if (arg == "--rounds") {
      o.rounds = std::max(1, value());
    } else if (arg == "--execute-requests") {
      o.execute_requests = value();
    } else if (arg == "--prepare-requests") {
      o.prepare_requests = value();
    } else if (arg == "--node-cpu") {
      o.node_cpu = value();
    } else if (arg == "--worker-cpu") {
      o.worker_cpu = value();
    } else if (arg == "--baseline") {
      if (i + 1 >= argc) usage("--baseline needs a directory");
      o.baseline = argv[++i];
    } else if (arg == "--memory") {
      o.memory = true;
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  return o;
}

void pin(pid_t pid, std::optional<int> cpu) {
  if (!cpu) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  if (sched_setaffinity(pid, sizeof set, &set) != 0) kex::panic("sched_setaffinity failed");
}

Bytes sample_module() { return read_file(std::string(KEX_BENCH_TESTDATA_DIR) + "/sample.wasm"); }

// One side of a comparison: a build's worker programs, started with a handshake.
struct SideSetup {
  std::string name;
  std::filesystem::path bin_dir;
  SecurityStatus status;
};

NodeSim start_worker(const std::string& program, const std::filesystem::path& dir,
                     const SecurityStatus& status, std::optional<int> cpu,
                     const std::filesystem::path& bin_dir = built_worker_path("")) {
  WorkerSpec worker;
  worker.binary = bin_dir / program;
  worker.program_word = program;
  worker.worker_dir = dir;
  worker.capture_output = true;
  worker.timeout = Millis{600'000};
  auto sim = NodeSim::start(std::move(worker));
  if (!sim) kex::panic(program + " did not start: " + sim.error().display());
  pin(sim->worker_pid(), cpu);
  if (!sim->send_handshake(status)) kex::panic("handshake failed");
  return std::move(sim).value();
}

[[noreturn]] void fail(NodeSim& sim, const std::string& what) {
  kex::panic(what + "\n--- worker stderr ---\n" + sim.stderr_text());
}

kex_common::ForgelingSuccess prepare(NodeSim& sim, const kex_common::KexPrepData& request) {
  if (!sim.send_prepare_request(request)) fail(sim, "sending a prepare request failed");
  auto reply = sim.recv_prepare_reply();
  if (!reply) fail(sim, "no prepare reply: " + reply.error().display());
  auto* ok = std::get_if<kex_common::ForgelingSuccess>(&*reply);
  if (!ok) fail(sim, "prepare failed: " + kex_common::debug(*reply));
  return *ok;
}

kex_runling::ExecuteResponse execute(NodeSim& sim, std::span<const std::uint8_t> params) {
  if (!sim.send_execute_request(params, kex::Duration::from_secs(60))) fail(sim, "sending a request failed");
  auto body = sim.recv_frame();
  if (!body) fail(sim, "no execute reply: " + body.error().display());
  auto response = kex_runling::decode_execute_response(*body);
  if (!response) fail(sim, "undecodable execute reply");
  return std::move(response).value();
}

// Prepares the sample in `dir` and leaves it there as "artifact", as the node
// does. Its timestamps are put a minute back: runling reads a file again while
// they are too recent to tell a later change, and the benchmark is about the
// requests that come long after the artifact was made.
void prepare_sample_artifact(const std::filesystem::path& dir) {
  auto sim = start_worker("forgeling", dir, kNoSandbox, std::nullopt);
  prepare(sim, make_prep_request(sample_module(), kex_common::PrepareJobKind::Compilation,
                                 kex::Duration::from_secs(60)));
  const auto artifact = dir / "artifact";
  std::filesystem::rename(dir / "tmp-artifact", artifact);
  const timespec a_minute_ago[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  if (::utimensat(AT_FDCWD, artifact.c_str(), a_minute_ago, 0) != 0) kex::panic("utimensat failed");
}

// ---- Latency ----

using Millisf = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }

struct Side {
  std::string name;
  NodeSim sim;
  std::vector<double> wall_ms;                     // every request
  std::vector<double> job_cpu_ms;                  // the reply's CPU time, every request
  std::vector<std::vector<double>> round_wall_ms;  // per round
};

void forget_samples(Side& side) {
  side.wall_ms.clear();
  side.job_cpu_ms.clear();
  side.round_wall_ms.clear();
}

void time_execute(Side& side, int requests) {
  const Bytes params{1, 2, 3};
  std::vector<double> round;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    auto response = execute(side.sim, params);
    double wall = Millisf(Clock::now() - start).count();
    auto* ok = std::get_if<kex_runling::execute_response::Ok>(&response);
    if (!ok) fail(side.sim, "execute failed: " + kex_runling::debug(response));
    round.push_back(wall);
    side.wall_ms.push_back(wall);
    side.job_cpu_ms.push_back(Millisf(ok->duration.to_chrono()).count());
  }
  side.round_wall_ms.push_back(std::move(round));
}

void time_prepare(Side& side, int requests) {
  const auto request = make_prep_request(sample_module(), kex_common::PrepareJobKind::Compilation,
                                         kex::Duration::from_secs(60));
  std::vector<double> round;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    auto ok = prepare(side.sim, request);
    double wall = Millisf(Clock::now() - start).count();
    round.push_back(wall);
    side.wall_ms.push_back(wall);
    side.job_cpu_ms.push_back(Millisf(ok.stats.cpu_time_elapsed.to_chrono()).count());
  }
  side.round_wall_ms.push_back(std::move(round));
}

void report(const std::string& title, const std::vector<Side>& sides) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-24s %9s %19s %9s %22s\n", "side", "median", "[p10, p90]", "job cpu",
              "x fork [round min, max]");
  const Side& fork = sides.front();
  for (const Side& s : sides) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < s.round_wall_ms.size(); ++r)
      ratios.push_back(median(s.round_wall_ms[r]) / median(fork.round_wall_ms[r]));
    std::printf("  %-24s %6.2f ms   [%6.2f, %6.2f] ms %6.2f ms   %5.2f [%4.2f, %4.2f]\n", s.name.c_str(),
                median(s.wall_ms), percentile(s.wall_ms, 0.1), percentile(s.wall_ms, 0.9),
                median(s.job_cpu_ms), median(s.wall_ms) / median(fork.wall_ms),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
}

// Runs every side's batch once per round, in an order that alternates.
void interleave(std::vector<Side>& sides, int rounds, const std::function<void(Side&)>& batch) {
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sides.size(); ++i) batch(sides[r % 2 == 0 ? i : sides.size() - 1 - i]);
  }
}

std::vector<SideSetup> side_setups(const Options& o, bool sandbox) {
  std::vector<std::pair<std::string, SecurityStatus>> modes{{"fork", kNoSandbox}};
  if (sandbox) modes.push_back({"full sandbox", kFullSandbox});
  std::vector<SideSetup> setups;
  for (const auto& [name, status] : modes) {
    setups.push_back({name, built_worker_path(""), status});
    if (o.baseline) setups.push_back({name + " (baseline)", *o.baseline, status});
  }
  return setups;
}

void run_latency(const Options& o, bool sandbox) {
  TempDir exec_dir;
  prepare_sample_artifact(exec_dir.path());
  const std::vector<SideSetup> setups = side_setups(o, sandbox);

  std::vector<Side> execute_sides;
  for (const auto& setup : setups) {
    auto sim = start_worker("runling", exec_dir.path(), setup.status, o.worker_cpu, setup.bin_dir);
    if (!sim.send_execute_handshake({})) fail(sim, "execute handshake failed");
    execute_sides.push_back(Side{setup.name, std::move(sim), {}, {}, {}});
  }
  for (auto& s : execute_sides) time_execute(s, 20);  // warm-up, not counted
  for (auto& s : execute_sides) forget_samples(s);
  interleave(execute_sides, o.rounds, [&](Side& s) { time_execute(s, o.execute_requests); });
  report("execute request of the sample (" + std::to_string(o.rounds) + " rounds x " +
             std::to_string(o.execute_requests) + " per side)",
         execute_sides);

  if (o.prepare_requests == 0) return;
  std::vector<TempDir> prep_dirs;
  std::vector<Side> prepare_sides;
  for (const auto& setup : setups) {
    prep_dirs.emplace_back();
    prepare_sides.push_back(
        Side{setup.name,
             start_worker("forgeling", prep_dirs.back().path(), setup.status, o.worker_cpu, setup.bin_dir),
             {},
             {},
             {}});
  }
  for (auto& s : prepare_sides) time_prepare(s, 2);
  for (auto& s : prepare_sides) forget_samples(s);
  interleave(prepare_sides, o.rounds, [&](Side& s) { time_prepare(s, o.prepare_requests); });
  report("prepare request of the sample (" + std::to_string(o.rounds) + " rounds x " +
             std::to_string(o.prepare_requests) + " per side)",
         prepare_sides);
}

// ---- Memory ----

// A "VmHWM:" line of /proc/<pid>/status in bytes, or nullopt when the
// process is gone.
std::optional<std::uint64_t> peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  pid_t child;
  while (in >> child) out.push_back(child);
  return out;
}

// Samples the peak resident size of the worker's children until stopped.
class JobPeakSampler {
 public:
  explicit JobPeakSampler(pid_t worker) : thread_([this, worker] { run(worker); }) {}
  ~JobPeakSampler() { stop(); }
  std::uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void run(pid_t worker) {
    while (!done_) {
      for (pid_t job : children_of(worker)) {
        if (auto p = peak_rss(job)) peak_ = std::max(peak_, *p);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> done_{false};
  std::uint64_t peak_ = 0;
  std::thread thread_;
};

// The sample with a custom section of `size` bytes appended.
Bytes with_custom_section(Bytes module, std::size_t size) {
  const std::string name = "bench";
  module.push_back(0);
  kex::engine::testing::leb(module, 1 + name.size() + size);
  module.push_back(static_cast<std::uint8_t>(name.size()));
  module.insert(module.end(), name.begin(), name.end());
  module.resize(module.size() + size, 0xAB);
  return module;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void print_peaks(const std::string& what, NodeSim& sim, std::uint64_t job_peak) {
  auto worker_peak = peak_rss(sim.worker_pid());
  std::printf("  %-44s worker %8.1f MiB   job %8.1f MiB\n", what.c_str(), mib(worker_peak.value_or(0)),
              mib(job_peak));
}

void run_memory(const Options& o, bool sandbox) {
  constexpr std::size_t kLarge = 200u << 20;
  std::printf("\npeak resident size (VmHWM) with 200 MiB inputs\n");
  for (const auto& setup : side_setups(o, sandbox)) {
    {
      TempDir dir;
      auto sim = start_worker("forgeling", dir.path(), setup.status, std::nullopt, setup.bin_dir);
      auto request =
          make_prep_request(with_custom_section(sample_module(), kLarge),
                            kex_common::PrepareJobKind::Compilation, kex::Duration::from_secs(120));
      JobPeakSampler sampler(sim.worker_pid());
      prepare(sim, request);
      print_peaks("prepare, 200 MiB custom section (" + setup.name + ")", sim, sampler.stop());
    }
    {
      TempDir dir;
      prepare_sample_artifact(dir.path());
      auto sim = start_worker("runling", dir.path(), setup.status, std::nullopt, setup.bin_dir);
      if (!sim.send_execute_handshake({})) fail(sim, "execute handshake failed");
      const Bytes params(kLarge, 0x01);
      JobPeakSampler sampler(sim.worker_pid());
      auto response = execute(sim, params);
      print_peaks("execute, 200 MiB parameters (" + setup.name + ")", sim, sampler.stop());
    }
  }
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  pin(0, o.node_cpu);
  const bool sandbox = full_sandbox_available();
  if (!sandbox) std::printf("SKIPPED: the full sandbox (this kernel refuses one of its features)\n");
  if (o.memory) {
    run_memory(o, sandbox);
  } else {
    run_latency(o, sandbox);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const kex::Panic& p) {
    std::cerr << "kex_worker_bench: " << p.text() << "\n";
    return 1;
  }
}
