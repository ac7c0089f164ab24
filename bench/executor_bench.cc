// The executor's costs per call: building a runtime from an artifact,
// instantiating and calling an entry point, and a host call that reads a
// slice of guest memory and writes its result back.
//
// BM_BuildAndInstantiate is what an execution job pays before validate_block
// runs, for validation code of about 20 MB of artifact: 4 MB of machine code
// and, unless the argument says none, 16 MiB of data segments; the artifact
// is in a memory file as the execution worker hands it over. Compiling the
// code takes some 30 s before the first benchmark. With KEX_BENCH_ARTIFACTS
// set to a directory, the two artifacts are kept there
// (large_with_data.artifact, large_without_data.artifact), for later runs
// and for timing whole requests through the workers with the node
// simulator.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/executor/jit/executor.h"
#include "client/executor/jit/host_call_context.h"
#include "platform/engine/testing/artifact_file.h"
#include "platform/engine/testing/module_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kex::engine::testing::leb;
using kex::engine::testing::section;
using kex::engine::testing::sleb;

Bytes artifact_of_wasm(const Bytes& code) {
  return kc_executor_jit::prepare_artifact(kc_executor_common::prevalidate_code(code).value(), {}).value();
}

Bytes artifact_of(const std::string& name) {
  std::ifstream in(std::string(KEX_JIT_TESTDATA_DIR) + "/" + name + ".wasm", std::ios::binary);
  return artifact_of_wasm(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Validation code as the workers take it: `functions` functions of 60
// loads, xors and stores each (code the optimiser cannot fold away), 288
// pages of memory, exported, with __heap_base and a validate_block that
// returns an empty output; with `data`, sixteen segments of 1 MiB from
// 1 MiB on.
Bytes large_validation_code(std::uint32_t functions, bool data) {
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  section(m, 1, {2, 0x60, 1, 0x7F, 1, 0x7F, 0x60, 2, 0x7F, 0x7F, 1, 0x7E});
  Bytes funcs;
  leb(funcs, functions + 1);
  for (std::uint32_t i = 0; i < functions; ++i) funcs.push_back(0);
  funcs.push_back(1);
  section(m, 3, funcs);
  section(m, 5, {1, 0, 0xA0, 0x02});   // 288 pages
  Bytes globals = {1, 0x7F, 0, 0x41};  // __heap_base past the data
  sleb(globals, 17 << 20);
  globals.push_back(0x0B);
  section(m, 6, globals);
  Bytes exports = {3,   6,   'm', 'e', 'm', 'o', 'r', 'y', 2,   0,   11,  '_', '_', 'h',
                   'e', 'a', 'p', '_', 'b', 'a', 's', 'e', 3,   0,   14,  'v', 'a', 'l',
                   'i', 'd', 'a', 't', 'e', '_', 'b', 'l', 'o', 'c', 'k', 0};
  leb(exports, functions);
  section(m, 7, exports);
  Bytes code;
  leb(code, functions + 1);
  for (std::uint32_t i = 0; i < functions; ++i) {
    Bytes body = {0};
    for (std::uint32_t k = 0; k < 60; ++k) {
      body.insert(body.end(), {0x20, 0, 0x20, 0, 0x28, 2});
      leb(body, 8 * k + 4);
      body.push_back(0x41);
      sleb(body, static_cast<std::int32_t>((i * 7919 + k * 104729) & 0x7FFFFFFF));
      body.insert(body.end(), {0x73, 0x36, 2});
      leb(body, 8 * k);
    }
    body.insert(body.end(), {0x20, 0, 0x0B});
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  const Bytes entry = {0, 0x42, 0, 0x0B};
  leb(code, entry.size());
  code.insert(code.end(), entry.begin(), entry.end());
  section(m, 10, code);
  if (data) {
    Bytes segments;
    leb(segments, 16);
    for (std::uint32_t k = 0; k < 16; ++k) {
      segments.insert(segments.end(), {0, 0x41});
      sleb(segments, std::int64_t{k + 1} << 20);
      segments.push_back(0x0B);
      leb(segments, 1 << 20);
      for (std::uint32_t b = 0; b < (1u << 20); ++b)
        segments.push_back(static_cast<std::uint8_t>(b * 31 + k));
    }
    section(m, 11, segments);
  }
  return m;
}

// The artifact in a memory file, as the execution worker reads it. Under
// KEX_BENCH_ARTIFACTS an artifact written there before is read instead of
// compiled again (remove it after changing the engine).
kex::engine::ArtifactFile in_memory_file(const std::string& name, const std::function<Bytes()>& compile) {
  const char* keep = std::getenv("KEX_BENCH_ARTIFACTS");
  if (keep == nullptr) return kex::engine::testing::read_through_file(compile());
  const std::string path = std::string(keep) + "/" + name + ".artifact";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Bytes artifact = compile();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(artifact.data()), static_cast<std::streamsize>(artifact.size()));
    out.close();
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  auto file = kex::engine::ArtifactFile::read(fd).value();
  close(fd);
  return file;
}

struct LargeArtifacts {
  kex::engine::ArtifactFile with_data;
  kex::engine::ArtifactFile without_data;
};

const LargeArtifacts& large_artifacts() {
  static const LargeArtifacts* artifacts = [] {
    constexpr std::uint32_t kFunctions = 4000;
    return new LargeArtifacts{
        in_memory_file("large_with_data",
                       [] { return artifact_of_wasm(large_validation_code(kFunctions, true)); }),
        in_memory_file("large_without_data",
                       [] { return artifact_of_wasm(large_validation_code(kFunctions, false)); })};
  }();
  return *artifacts;
}

// Arguments: with data (1) or without (0); copy-on-write (FreshCow, 0) or
// copying (Fresh, 1).
void BM_BuildAndInstantiate(benchmark::State& state) {
  const LargeArtifacts& artifacts = large_artifacts();
  const kex::engine::ArtifactFile& artifact = state.range(0) ? artifacts.with_data : artifacts.without_data;
  kc_executor_jit::RuntimeConfig config{kc_executor_common::semantics_from_params({})};
  if (state.range(1)) config.semantics.instance_policy = kc_executor_common::InstancePolicy::Fresh;
  for (auto _ : state) {
    auto runtime = kc_executor_jit::build_runtime(artifact, config).value();
    kex::engine::Store store(runtime.engine, std::make_unique<kc_executor_jit::ExecutorStoreData>());
    auto instance = runtime.instance_pre.instantiate(store);
    if (!instance) state.SkipWithError(instance.error().display().c_str());
    benchmark::DoNotOptimize(instance);
  }
  state.counters["artifact_bytes"] = static_cast<double>(artifact.bytes().size());
}
BENCHMARK(BM_BuildAndInstantiate)
    ->ArgNames({"data", "copying"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_LoadArtifactRuntime(benchmark::State& state) {
  const Bytes artifact = artifact_of("hash_input");
  for (auto _ : state)
    benchmark::DoNotOptimize(kc_executor_jit::load_artifact_runtime(artifact, {}).has_value());
}
BENCHMARK(BM_LoadArtifactRuntime);

// One instance and one call of the echoing entry point per iteration.
void BM_InvokeEcho(benchmark::State& state) {
  const auto runtime = kc_executor_jit::load_artifact_runtime(artifact_of("entry_points"), {}).value();
  const auto instance = kc_executor_jit::make_runtime_instance(runtime);
  const Bytes input(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(instance.invoke({"validate_block"}, input).has_value());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InvokeEcho)->Arg(0)->Arg(1 << 20);

// As above, with one host call hashing the whole input.
void BM_InvokeHostHash(benchmark::State& state) {
  const auto runtime = kc_executor_jit::load_artifact_runtime(artifact_of("hash_input"), {}).value();
  const auto instance = kc_executor_jit::make_runtime_instance(runtime);
  const Bytes input(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(instance.invoke({"validate_block"}, input).has_value());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InvokeHostHash)->Arg(32)->Arg(1 << 20);

}  // namespace
