// The engine's side of bench/engine/bench.py, on the public API only.
//
//   ember_bench compile CONFIG.artifact IN.wasm
//     Compiles IN.wasm with the configuration recorded in CONFIG.artifact (an
//     artifact `ember compile FLAGS` made, so the flags mean exactly what they
//     mean to the tool) and times Engine::precompile alone. Prints
//     "seconds S" and "artifact_bytes B"; when the engine refuses the module,
//     "refused TEXT" and exit status 3.
//   ember_bench exec ARTIFACT N
//     Loads ARTIFACT, instantiates it (imported functions trap), calls the
//     export run(N) once to warm up, then times one more call. Prints
//     "checksum C" (the i64 result, unsigned) and "seconds S"; exits 1 when
//     the two calls disagree or a call traps.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace {

using namespace kex::engine;

constexpr int kRefusedStatus = 3;

std::optional<std::vector<std::uint8_t>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int fail(const std::string& text) {
  std::fprintf(stderr, "ember_bench: %s\n", text.c_str());
  return 1;
}

// An engine configured as `artifact` records.
std::optional<Engine> engine_of_artifact(std::span<const std::uint8_t> artifact, std::string* error) {
  auto config = artifact_config(artifact);
  if (!config) {
    *error = "not an artifact: " + config.error().display();
    return std::nullopt;
  }
  auto engine = Engine::create(*config);
  if (!engine) {
    *error = "cannot create the engine: " + engine.error().display();
    return std::nullopt;
  }
  return std::move(*engine);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int compile(const char* config_path, const char* wasm_path) {
  auto config_artifact = read_file(config_path);
  if (!config_artifact) return fail(std::string("cannot read ") + config_path);
  std::string error;
  auto engine = engine_of_artifact(*config_artifact, &error);
  if (!engine) return fail(error);
  auto wasm = read_file(wasm_path);
  if (!wasm) return fail(std::string("cannot read ") + wasm_path);
  const auto start = std::chrono::steady_clock::now();
  auto artifact = engine->precompile(*wasm);
  const double seconds = seconds_since(start);
  if (!artifact) {
    std::printf("refused %s\n", artifact.error().display().c_str());
    return kRefusedStatus;
  }
  std::printf("seconds %.9f\nartifact_bytes %zu\n", seconds, artifact->size());
  return 0;
}

// Every imported function traps when called; other imports cannot be given.
bool link_trapping_imports(Linker& linker, const Module& module, std::string* error) {
  for (const ImportInfo& import : module.imports()) {
    if (import.kind != ExternKind::Func) {
      *error = "cannot provide the import " + import.module + "." + import.name;
      return false;
    }
    if (linker.is_defined(import.module, import.name)) continue;
    const std::string label = import.module + "." + import.name;
    auto defined = linker.define_host(
        import.module, import.name, import.func_type,
        [label](Store&, std::span<const RawValue>, std::span<RawValue>) -> kex::Result<void, std::string> {
          return kex::Err("the benchmark provides no " + label);
        });
    if (!defined) {
      *error = defined.error().display();
      return false;
    }
  }
  return true;
}

bool is_entry_type(const FuncType& type) {
  return type.params.size() == 1 && type.params[0] == ValueType::I32 && type.results.size() == 1 &&
         type.results[0] == ValueType::I64;
}

int exec(const char* artifact_path, const char* count) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(count, &end, 10);
  if (end == count || *end != '\0' || n > UINT32_MAX) return fail(std::string("bad N ") + count);
  auto artifact = read_file(artifact_path);
  if (!artifact) return fail(std::string("cannot read ") + artifact_path);
  std::string error;
  auto engine = engine_of_artifact(*artifact, &error);
  if (!engine) return fail(error);
  auto module = engine->deserialize(*artifact);
  if (!module) return fail("cannot deserialize: " + module.error().display());
  Linker linker(*engine);
  if (!link_trapping_imports(linker, *module, &error)) return fail(error);
  auto pre = linker.instantiate_pre(*module);
  if (!pre) return fail(pre.error().display());
  Store store(*engine, nullptr);
  auto instance = pre->instantiate(store);
  if (!instance) return fail("cannot instantiate: " + instance.error().display());
  auto run = instance->get_func("run");
  if (!run || !is_entry_type(run->type())) return fail("no export run: (i32) -> i64");
  const RawValue args[] = {RawValue::from_i32(static_cast<std::int32_t>(n))};
  RawValue warm[1], timed[1];
  if (auto r = run->call(store, args, warm); !r) return fail("run trapped: " + r.error().display());
  const auto start = std::chrono::steady_clock::now();
  auto r = run->call(store, args, timed);
  const double seconds = seconds_since(start);
  if (!r) return fail("run trapped: " + r.error().display());
  const auto checksum = static_cast<std::uint64_t>(timed[0].i64());
  if (checksum != static_cast<std::uint64_t>(warm[0].i64()))
    return fail("run(" + std::string(count) + ") gave two different results");
  std::printf("checksum %" PRIu64 "\nseconds %.9f\n", checksum, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "compile") == 0) return compile(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "exec") == 0) return exec(argv[2], argv[3]);
  return fail("usage: ember_bench compile CONFIG.artifact IN.wasm | exec ARTIFACT N");
}
