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

// Runs the whole pipeline for both entry points, so they share validation and artifact format and
// differ only in the code options. The module is read under the configured features before any
// code is generated from it.
Result<std::vector<std::uint8_t>, Error> compile(const Config& config, std::span<const std::uint8_t> wasm,
                                                 const internal::CodeOptions& options) {
  const internal::Module module = KEX_TRY(internal::read_module(wasm, config.features));
  internal::CompiledCode code = KEX_TRY(internal::generate_code(module, config, options));
  // The offset tables and tiers are moved out of `code`, but the image is not; `code` stays in
  // scope until write_artifact has returned.
  internal::ArtifactCode view{std::move(code.function_offsets), std::move(code.stub_offsets),
                              std::move(code.trampoline_offsets), std::move(code.function_tiers), code.image};
  return internal::write_artifact(config, wasm, module, view);
}

}  // namespace

Result<std::vector<std::uint8_t>, Error> Engine::precompile(std::span<const std::uint8_t> wasm) const {
  return compile(state_->config, wasm, {});
}

// Takes the configuration from the engine itself, so the artifact is written under the same
// settings as one from Engine::precompile.
Result<std::vector<std::uint8_t>, Error> internal::precompile_with_tier(const Engine& engine,
                                                                        std::span<const std::uint8_t> wasm,
                                                                        Tier tier) {
  return compile(engine.config(), wasm, CodeOptions{tier});
}

}  // namespace kex::engine
