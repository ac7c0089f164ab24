#include "client/executor/jit/runtime.h"

#include <string>

#include "client/executor/jit/engine_config.h"
#include "client/executor/jit/imports.h"

namespace kc_executor_jit {

using kc_executor_common::RuntimeBuildError;

void acquire_instance_gate(InstanceGate& gate) {
  std::unique_lock<std::mutex> held(gate.lock);
  gate.released.wait(held, [&] { return gate.live_instances < kMaxLiveInstances; });
  ++gate.live_instances;
}

void release_instance_gate(InstanceGate& gate) {
  {
    std::lock_guard<std::mutex> held(gate.lock);
    if (gate.live_instances > 0) --gate.live_instances;
  }
  gate.released.notify_one();
}

kex::Result<CompiledRuntime, RuntimeBuildError> build_runtime(ModuleSource source,
                                                              const RuntimeConfig& config) {
  auto semantics = config.semantics;
  kc_executor_common::adjust_instance_policy(semantics.instance_policy);
  auto engine = kex::engine::Engine::create(build_engine_config(semantics));
  if (!engine)
    return kex::Err(RuntimeBuildError::other("cannot create the " + std::string(kex::engine::kEngineName) +
                                             " engine: " + engine.error().display()));
  auto module = engine->deserialize(source.bytes);
  if (!module)
    return kex::Err(RuntimeBuildError::other("cannot deserialize module: " + module.error().display()));
  kex::engine::Linker linker(*engine);
  KEX_TRY(resolve_imports(linker, *module, config.allow_missing_imports));
  auto pre = linker.instantiate_pre(*module);
  if (!pre)
    return kex::Err(RuntimeBuildError::other("cannot preinstantiate module: " + pre.error().display()));
  return CompiledRuntime{std::move(engine).value(), std::move(pre).value(), std::make_shared<InstanceGate>()};
}

RuntimeConfig runtime_config_from_params(const kex_primitives::ExecutorParams& params) {
  return RuntimeConfig{std::nullopt, kc_executor_common::semantics_from_params(params), true};
}

kex::Result<CompiledRuntime, RuntimeBuildError> load_artifact_runtime(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params) {
  return build_runtime(ArtifactBytes{artifact}, runtime_config_from_params(params));
}

}  // namespace kc_executor_jit
