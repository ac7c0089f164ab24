// Runtime building: from the bytes of a compiled artifact to a runnable
// CompiledRuntime (an engine configured as for compilation, the artifact
// loaded into it, the imports resolved against the host functions, the module
// pre-instantiated). The artifact bytes are what prepare_artifact produced;
// they never come from the validation code itself. Errors are
// RuntimeBuildError::Other values.
#pragma once

#include <cstdint>
#include <span>

#include "client/executor/common/error.h"
#include "client/executor/common/execution_semantics.h"
#include "node/core/kex/primitives/executor_params.h"
#include "platform/engine/artifact_file.h"
#include "platform/engine/engine.h"
#include "support/result.h"

namespace kc_executor_jit {

// The workers configure no compilation cache and always link a trapping stub
// for a function import no host function provides, so the semantics are
// all there is to configure.
struct RuntimeConfig {
  kc_executor_common::ExecutionSemantics semantics;
};

// A runtime ready to be instantiated; copies share the engine and the
// module, and may be used from several threads. Nothing bounds the number
// of live instances: the execution worker makes one per job process, and
// each owns its memory.
struct CompiledRuntime {
  kex::engine::Engine engine;
  kex::engine::InstancePre instance_pre;
};

// "cannot create the ember engine: ", "cannot deserialize module: " or
// "cannot preinstantiate module: " followed by the engine's error with its
// causes, or the error of resolve_imports. The module maps its code and its
// data image from the artifact when that is a memory file.
kex::Result<CompiledRuntime, kc_executor_common::RuntimeBuildError> build_runtime(
    const kex::engine::ArtifactFile& artifact, const RuntimeConfig& config);

// The configuration both workers build with: the semantics of the
// parameters.
RuntimeConfig runtime_config_from_params(const kex_primitives::ExecutorParams& params);

// build_runtime of the artifact under runtime_config_from_params; from bytes
// in memory, a copy of them is loaded.
kex::Result<CompiledRuntime, kc_executor_common::RuntimeBuildError> load_artifact_runtime(
    const kex::engine::ArtifactFile& artifact, const kex_primitives::ExecutorParams& params);
kex::Result<CompiledRuntime, kc_executor_common::RuntimeBuildError> load_artifact_runtime(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params);

}  // namespace kc_executor_jit
