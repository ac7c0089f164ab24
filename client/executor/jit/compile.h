// Compilation of readied validation code into artifact bytes (library
// kex_executor_jit_compiler, the only part of the executor that needs the
// engine's compiler). The preparation road:
//
//   prevalidate_code (client/executor/common) -> prepare_artifact -> bytes
//
// Errors are RuntimeBuildError::Other values.
#pragma once

#include <cstdint>
#include <vector>

#include "client/executor/common/error.h"
#include "client/executor/common/execution_semantics.h"
#include "client/executor/common/runtime_blob.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/result.h"

namespace kc_executor_jit {

// Readies the blob (adapt_blob on the adjusted semantics) and compiles it
// with an engine of build_engine_config: "cannot create the engine: " or
// "cannot precompile module: " followed by the engine's error and its causes,
// or the error of adapt_blob.
kex::Result<std::vector<std::uint8_t>, kc_executor_common::RuntimeBuildError> precompile_blob(
    kc_executor_common::RuntimeBlob blob, const kc_executor_common::ExecutionSemantics& semantics);

// precompile_blob under semantics_from_params of the parameters.
kex::Result<std::vector<std::uint8_t>, kc_executor_common::RuntimeBuildError> prepare_artifact(
    kc_executor_common::RuntimeBlob blob, const kex_primitives::ExecutorParams& params);

}  // namespace kc_executor_jit
