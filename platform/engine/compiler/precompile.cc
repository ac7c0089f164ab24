// Engine::precompile lives with the compiler, so that a program that only
// loads artifacts links no code generator.
#include "platform/engine/compiler/precompile.h"

#include "platform/engine/compiler/codegen.h"
#include "platform/engine/engine.h"
#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/validator.h"

namespace kex::engine {
namespace {

// The decoded module (its own copy of the bytes, data segments included)
// lives only while the code is generated: the artifact is written from the
// caller's bytes, so a module of large data is not held twice meanwhile.
Result<internal::CompiledCode, Error> generate(const Config& config, std::span<const std::uint8_t> wasm,
                                               const internal::CodeOptions& options) {
  const internal::Module module = KEX_TRY(internal::read_module(wasm, config.features));
  return internal::generate_code(module, config, options);
}

Result<std::vector<std::uint8_t>, Error> compile(const Config& config, std::span<const std::uint8_t> wasm,
                                                 const internal::CodeOptions& options) {
  internal::CompiledCode code = KEX_TRY(generate(config, wasm, options));
  internal::ArtifactCode view{std::move(code.function_offsets), std::move(code.stub_offsets),
                              std::move(code.trampoline_offsets), code.image};
  return internal::write_artifact(config, internal::metadata_bytes(wasm), view);
}

}  // namespace

Result<std::vector<std::uint8_t>, Error> Engine::precompile(std::span<const std::uint8_t> wasm) const {
  return compile(state_->config, wasm, {});
}

Result<std::vector<std::uint8_t>, Error> internal::precompile_with_tier(const Engine& engine,
                                                                        std::span<const std::uint8_t> wasm,
                                                                        Tier tier) {
  return compile(engine.config(), wasm, CodeOptions{tier});
}

}  // namespace kex::engine
