/*
 * Turns an artifact and executor parameters into a module pre-instantiated in its own engine. The
 * load_artifact_runtime overloads end in build_runtime, where each step needs the one before it:
 * engine, module, linker with its imports, pre-instantiation. The first step that fails ends the
 * build with its error.
 */
#include "client/executor/jit/runtime.h"

#include <string>

#include "client/executor/jit/engine_config.h"
#include "client/executor/jit/imports.h"

namespace kc_executor_jit {

using kc_executor_common::RuntimeBuildError;

kex::Result<CompiledRuntime, RuntimeBuildError> build_runtime(const kex::engine::ArtifactFile& artifact,
                                                              const RuntimeConfig& config) {
  // A copy, because the adjustment below changes the policy in place and the caller's config is
  // const.
  auto semantics = config.semantics;
  kc_executor_common::adjust_instance_policy(semantics.instance_policy);
  auto engine = kex::engine::Engine::create(build_engine_config(semantics));
  if (!engine)
    return kex::Err(RuntimeBuildError::other("cannot create the " + std::string(kex::engine::kEngineName) +
                                             " engine: " + engine.error().display()));
  auto module = engine->deserialize(artifact);
  if (!module)
    return kex::Err(RuntimeBuildError::other("cannot deserialize module: " + module.error().display()));
  kex::engine::Linker linker(*engine);
  // Must come before pre-instantiation, which needs the imports in the linker. A host function
  // imported with the wrong type gets through here and fails there.
  KEX_TRY(resolve_imports(linker, *module));
  auto pre = linker.instantiate_pre(*module);
  if (!pre)
    return kex::Err(RuntimeBuildError::other("cannot preinstantiate module: " + pre.error().display()));
  // The linker is dropped on return; the result needs only these two.
  return CompiledRuntime{std::move(engine).value(), std::move(pre).value()};
}

RuntimeConfig runtime_config_from_params(const kex_primitives::ExecutorParams& params) {
  return RuntimeConfig{kc_executor_common::semantics_from_params(params)};
}

kex::Result<CompiledRuntime, RuntimeBuildError> load_artifact_runtime(
    const kex::engine::ArtifactFile& artifact, const kex_primitives::ExecutorParams& params) {
  return build_runtime(artifact, runtime_config_from_params(params));
}

kex::Result<CompiledRuntime, RuntimeBuildError> load_artifact_runtime(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params) {
  return load_artifact_runtime(kex::engine::ArtifactFile::copy(artifact), params);
}

}  // namespace kc_executor_jit
