// PLACEHOLDER for building a runtime from an artifact and calling its
// validate_block, which need the WebAssembly engine that has not landed yet.
// It fails every call with a build error that says so.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/executor/common/error.h"
#include "node/core/kex/common/executor_params.h"
#include "support/result.h"

namespace kex_runling::placeholder {

kex::Result<std::vector<std::uint8_t>, kc_executor_common::ExecutionError> call_validate_block(
    std::span<const std::uint8_t> artifact, const kex_common::ExecutorParams& params,
    std::span<const std::uint8_t> validation_params);

}  // namespace kex_runling::placeholder
