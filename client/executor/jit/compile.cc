/*
 * Compiles a parsed blob into artifact bytes: the memory policy is settled against the kernel, the
 * module is rewritten and serialised, and an engine built from the same semantics compiles it. One
 * adjusted copy feeds both sides, so the page maximum in the module matches the engine's image
 * size.
 */
#include "client/executor/jit/compile.h"

#include <string>

#include "client/executor/jit/engine_config.h"
#include "platform/engine/engine.h"

namespace kc_executor_jit {

using kc_executor_common::RuntimeBuildError;

kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> precompile_blob(
    kc_executor_common::RuntimeBlob blob, const kc_executor_common::ExecutionSemantics& semantics) {
  // The adjustment works on a copy and must precede build_engine_config, which reads the
  // copy-on-write setting from the policy.
  auto adjusted = semantics;
  kc_executor_common::adjust_instance_policy(adjusted.instance_policy);
  auto readied = KEX_TRY(kc_executor_common::adapt_blob(std::move(blob), adjusted));
  auto engine = kex::engine::Engine::create(build_engine_config(adjusted));
  if (!engine)
    return kex::Err(RuntimeBuildError::other("cannot create the engine: " + engine.error().display()));
  auto bytes = KEX_TRY(kc_executor_common::to_bytes(std::move(readied)));
  auto artifact = engine->precompile(bytes);
  if (!artifact)
    return kex::Err(RuntimeBuildError::other("cannot precompile module: " + artifact.error().display()));
  return std::move(artifact).value();
}

kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> prepare_artifact(
    kc_executor_common::RuntimeBlob blob, const kex_primitives::ExecutorParams& params) {
  return precompile_blob(std::move(blob), kc_executor_common::semantics_from_params(params));
}

}  // namespace kc_executor_jit
