// Runtime building: from the bytes of a compiled artifact to a runnable
// CompiledRuntime (an engine configured as for compilation, the artifact
// loaded into it, the imports resolved against the host functions, the module
// pre-instantiated). The artifact bytes are what prepare_artifact produced;
// they never come from the validation code itself. Errors are
// RuntimeBuildError::Other values.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "client/executor/common/error.h"
#include "client/executor/common/execution_semantics.h"
#include "node/core/kex/primitives/executor_params.h"
#include "platform/engine/engine.h"
#include "support/result.h"

namespace kc_executor_jit {

struct RuntimeConfig {
  std::optional<std::filesystem::path> cache_dir;  // always absent: no compilation cache
  kc_executor_common::ExecutionSemantics semantics;
  bool allow_missing_imports = true;
};

// Where build_runtime takes the compiled code from: the bytes of an artifact
// held in memory, the only source the workers use.
struct ArtifactBytes {
  std::span<const std::uint8_t> bytes;
};
using ModuleSource = ArtifactBytes;

inline constexpr std::uint32_t kMaxLiveInstances = 64;

// At most kMaxLiveInstances live instances of one runtime at a time.
struct InstanceGate {
  std::mutex lock;
  std::uint32_t live_instances = 0;
  std::condition_variable released;
};

// Waits while the gate is full, then takes a place.
void acquire_instance_gate(InstanceGate& gate);
// Gives a place back (never below zero) and wakes one waiter.
void release_instance_gate(InstanceGate& gate);

// A runtime ready to be instantiated; copies share the engine, the module and
// the gate, and may be used from several threads.
struct CompiledRuntime {
  kex::engine::Engine engine;
  kex::engine::InstancePre instance_pre;
  std::shared_ptr<InstanceGate> gate;
};

// "cannot create the ember engine: ", "cannot deserialize module: " or
// "cannot preinstantiate module: " followed by the engine's error with its
// causes, or the error of resolve_imports.
kex::Result<CompiledRuntime, kc_executor_common::RuntimeBuildError> build_runtime(
    ModuleSource source, const RuntimeConfig& config);

// The configuration both workers build with: no cache, the semantics of the
// parameters, missing imports allowed.
RuntimeConfig runtime_config_from_params(const kex_primitives::ExecutorParams& params);

// build_runtime of the artifact under runtime_config_from_params.
kex::Result<CompiledRuntime, kc_executor_common::RuntimeBuildError> load_artifact_runtime(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params);

}  // namespace kc_executor_jit
