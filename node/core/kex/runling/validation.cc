/*
 * Runs an artifact's validate_block with panics turned into errors. run_artifact builds
 * externalities for the one call and passes them, with the JIT call as a closure, to
 * with_validation_externalities. What comes back is the output or an error, either the JIT's own
 * or a caught panic, and run_artifact flattens that error into text.
 */
#include "node/core/kex/runling/validation.h"

#include "ambientslot/current_externalities.h"
#include "client/executor/jit/instance.h"
#include "node/core/kex/runling/version_reader.h"
#include "primitives/externalities/extensions.h"
#include "support/panic.h"

namespace kex_runling {

kp_externalities::ExtensionSet validation_extensions() {
  kp_externalities::ExtensionSet set;
  set.register_extension(
      std::make_unique<kp_externalities::ReadRuntimeVersionExt>(std::make_unique<EmbeddedVersionReader>()));
  return set;
}

kex::Result<Bytes, kc_executor_common::ExecutionError> with_validation_externalities(
    kp_externalities::Externalities& externalities,
    const std::function<kex::Result<Bytes, kc_executor_common::ExecutionError>()>& work) {
  using Outcome = kex::Result<Bytes, kc_executor_common::ExecutionError>;
  return ambientslot::run_with_externalities(externalities, [&]() -> Outcome {
    // The catch sits inside the callback, so a panic is already an ordinary Err when
    // run_with_externalities gets control back and no exception unwinds through it.
    try {
      return work();
    } catch (...) {
      auto payload = kex::current_panic_payload();
      return kex::Err(kc_executor_common::ExecutionError{kc_executor_common::execution_error::RuntimePanicked{
          payload.known ? payload.text : "Unknown panic"}});
    }
  });
}

kex::Result<Bytes, std::string> run_artifact(const kex::engine::ArtifactFile& artifact,
                                             const kex_primitives::ExecutorParams& params,
                                             std::span<const std::uint8_t> validation_params) {
  // Built anew for each call, so no extension is carried from one run to the next.
  ValidationOnlyExternalities externalities(validation_extensions());
  auto output = with_validation_externalities(externalities, [&] {
    return kc_executor_jit::call_validate_block(artifact, params, validation_params);
  });
  if (!output) return kex::Err("execute error: " + output.error().debug());
  return std::move(output).value();
}

}  // namespace kex_runling
