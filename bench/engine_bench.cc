// Loading an artifact: the cost runling pays for every request. The artifact
// here is about 20 MB (machine code of many functions plus a large data
// segment). From bytes in memory, loading is a copy and a checksum; from an
// ArtifactFile (the bytes in a sealed memory file, checked when read) it is
// the metadata's decoding and a few mappings, and instantiation maps the
// data image copy-on-write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/testing/artifact_file.h"
#include "platform/engine/testing/module_bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using kex::engine::testing::leb;
using kex::engine::testing::section;

// `functions` functions of type (i32) -> i32, each a chain of `ops` adds and
// multiplies, one exported; one memory with a data segment of `data` bytes.
Bytes large_module(std::uint32_t functions, std::uint32_t ops, std::uint32_t data) {
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  section(m, 1, {1, 0x60, 1, 0x7F, 1, 0x7F});
  Bytes funcs;
  leb(funcs, functions);
  for (std::uint32_t i = 0; i < functions; ++i) funcs.push_back(0);
  section(m, 3, funcs);
  section(m, 5, {1, 0, 0xFF, 0x01});
  section(m, 7, {1, 1, 'f', 0, 0});
  Bytes code;
  leb(code, functions);
  for (std::uint32_t i = 0; i < functions; ++i) {
    Bytes body = {0, 0x20, 0};
    for (std::uint32_t k = 0; k < ops; ++k) {
      body.insert(body.end(), {0x41});
      leb(body, (i * 31 + k) & 0x3F);
      body.push_back(k % 2 ? 0x6C : 0x6A);
    }
    body.push_back(0x0B);
    leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  section(m, 10, code);
  Bytes segments = {1, 0, 0x41, 0, 0x0B};
  leb(segments, data);
  segments.resize(segments.size() + data, 0x5A);
  section(m, 11, segments);
  return m;
}

struct Loaded {
  kex::engine::Engine engine;
  Bytes artifact;
  kex::engine::ArtifactFile file;
};

Loaded& artifact() {
  static Loaded* loaded = [] {
    kex::engine::Config config;
    config.opt_level = kex::engine::OptLevel::None;
    auto engine = *kex::engine::Engine::create(config);
    auto bytes = engine.precompile(large_module(20000, 60, 15 << 20));
    auto file = kex::engine::testing::read_through_file(*bytes);
    return new Loaded{engine, *bytes, file};
  }();
  return *loaded;
}

void BM_DeserializeArtifact(benchmark::State& state) {
  Loaded& loaded = artifact();
  for (auto _ : state) {
    auto module = loaded.engine.deserialize(loaded.artifact);
    if (!module) state.SkipWithError(module.error().display().c_str());
    benchmark::DoNotOptimize(module);
  }
  state.counters["artifact_bytes"] = static_cast<double>(loaded.artifact.size());
}
BENCHMARK(BM_DeserializeArtifact)->Unit(benchmark::kMillisecond);

// From the bytes (argument 0) or from the memory file (1).
void BM_DeserializeAndInstantiate(benchmark::State& state) {
  Loaded& loaded = artifact();
  const bool from_file = state.range(0) == 1;
  if (from_file && !loaded.file.is_mappable()) state.SkipWithError("the artifact is not in a memory file");
  for (auto _ : state) {
    auto module =
        from_file ? *loaded.engine.deserialize(loaded.file) : *loaded.engine.deserialize(loaded.artifact);
    kex::engine::Linker linker(loaded.engine);
    kex::engine::Store store(loaded.engine, nullptr);
    auto instance = (*linker.instantiate_pre(module)).instantiate(store);
    benchmark::DoNotOptimize(instance);
  }
}
BENCHMARK(BM_DeserializeAndInstantiate)->ArgName("from_file")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Compilation of 2000 small functions at each optimisation level.
void BM_Compile(benchmark::State& state) {
  kex::engine::Config config;
  config.opt_level = static_cast<kex::engine::OptLevel>(state.range(0));
  auto engine = *kex::engine::Engine::create(config);
  const Bytes wasm = large_module(2000, 60, 0);
  for (auto _ : state) {
    auto artifact = engine.precompile(wasm);
    if (!artifact) state.SkipWithError(artifact.error().display().c_str());
    benchmark::DoNotOptimize(artifact);
  }
  state.counters["wasm_bytes"] = static_cast<double>(wasm.size());
}
BENCHMARK(BM_Compile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A guest loop: sum of i * i over 10 million iterations, through locals and
// a memory store, at each optimisation level.
Bytes loop_module() {
  Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  section(m, 1, {1, 0x60, 1, 0x7F, 1, 0x7E});
  section(m, 3, {1, 0});
  section(m, 5, {1, 0, 1});
  section(m, 7, {1, 1, 'f', 0, 0});
  const Bytes body = {1,    1,    0x7E,                                                  // local 1: i64 sum
                      0x02, 0x40, 0x03, 0x40,                                            // block loop
                      0x20, 0,    0x45, 0x0D, 1,                                         // br_if 1 (i == 0)
                      0x20, 1,    0x20, 0,    0xAD, 0x20, 0, 0xAD, 0x7E, 0x7C, 0x21, 1,  // sum += i*i
                      0x41, 8,    0x20, 1,    0x37, 3,    0,                             // i64.store [8] sum
                      0x20, 0,    0x41, 1,    0x6B, 0x21, 0,                             // i -= 1
                      0x0C, 0,    0x0B, 0x0B,                                            // br 0, end, end
                      0x20, 1,    0x0B};
  Bytes code = {1};
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  section(m, 10, code);
  return m;
}

void BM_GuestLoop(benchmark::State& state) {
  kex::engine::Config config;
  config.opt_level = static_cast<kex::engine::OptLevel>(state.range(0));
  auto engine = *kex::engine::Engine::create(config);
  auto module = *engine.deserialize(*engine.precompile(loop_module()));
  kex::engine::Linker linker(engine);
  kex::engine::Store store(engine, nullptr);
  auto instance = *(*linker.instantiate_pre(module)).instantiate(store);
  auto f = *instance.get_func("f");
  std::vector<kex::engine::RawValue> args = {kex::engine::RawValue::from_i32(10'000'000)}, results(1);
  for (auto _ : state) {
    auto r = f.call(store, args, results);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GuestLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
