// The executor's costs per call: building a runtime from an artifact,
// instantiating and calling an entry point, and a host call that reads a
// slice of guest memory and writes its result back.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/executor/jit/executor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes artifact_of(const std::string& name) {
  std::ifstream in(std::string(KEX_JIT_TESTDATA_DIR) + "/" + name + ".wasm", std::ios::binary);
  Bytes code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return kc_executor_jit::prepare_artifact(kc_executor_common::prevalidate_code(code).value(), {}).value();
}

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
