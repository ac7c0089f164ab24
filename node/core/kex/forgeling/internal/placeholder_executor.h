// The executor's three calls as the preparation job makes them. Prevalidation
// and the readying of the code (stack metering, memory export, heap policy)
// are the executor's own; the compile step is a PLACEHOLDER until the
// WebAssembly engine lands:
// - precompilation returns a deterministic artifact: a header and the readied
//   module's bytes;
// - load_artifact_runtime checks that header.
// Errors are RuntimeBuildError values, as the real calls give them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/executor/common/error.h"
#include "client/executor/common/runtime_blob.h"
#include "node/core/kex/common/executor_params.h"
#include "support/result.h"

namespace kex_forgeling::placeholder {

using kc_executor_common::RuntimeBlob;
using kc_executor_common::RuntimeBuildError;

kex::Result<RuntimeBlob, RuntimeBuildError> prevalidate_code(std::span<const std::uint8_t> code);
kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> prepare_artifact(RuntimeBlob blob,
                                                                           const kex_common::ExecutorParams& params);
kex::Result<void, RuntimeBuildError> load_artifact_runtime(std::span<const std::uint8_t> artifact,
                                                           const kex_common::ExecutorParams& params);

}  // namespace kex_forgeling::placeholder
