// Compiling whatever validates: the code generator and the object linker
// must turn every valid module into an artifact that loads, or into an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/engine/engine.h"
#include "platform/engine/internal/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kex::engine::Config config;
  config.features.bulk_memory = true;
  config.features.multi_value = true;
  config.features.sign_extension = true;
  config.features.saturating_float_to_int = true;
  config.opt_level = size % 2 == 0 ? kex::engine::OptLevel::Speed : kex::engine::OptLevel::None;
  std::span<const std::uint8_t> wasm(data, size);
  if (!kex::engine::internal::read_module(wasm, config.features)) return 0;
  auto engine = *kex::engine::Engine::create(config);
  auto artifact = engine.precompile(wasm);
  if (!artifact) __builtin_trap();  // a valid module must compile
  auto module = engine.deserialize(*artifact);
  if (!module) __builtin_trap();
  return 0;
}
