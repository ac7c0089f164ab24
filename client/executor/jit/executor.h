// The executor as the workers call it.
//
// Preparation (forgeling, linking kex_executor_jit_compiler):
//   kc_executor_common::prevalidate_code(code) -> RuntimeBlob
//   prepare_artifact(blob, params)             -> artifact bytes
//   load_artifact_runtime(artifact, params)    -> CompiledRuntime (pre-checking:
//                                                 proves a runtime can be built)
// Execution (runling, linking kex_executor_jit):
//   call_validate_block(artifact, params, validation_params) -> output bytes
#pragma once

#include "client/executor/common/runtime_blob.h"
#include "client/executor/jit/compile.h"
#include "client/executor/jit/instance.h"
#include "client/executor/jit/runtime.h"
