/*
 * Builds its RuntimeConstruction error as a plain value and leaves the artifact, the parameters
 * and the validation input unread, so the outcome cannot depend on them.
 */
#include "node/core/kex/runling/internal/placeholder_executor.h"

namespace kex_runling::placeholder {

kex::Result<std::vector<std::uint8_t>, kc_executor_common::ExecutionError> call_validate_block(
    std::span<const std::uint8_t>, const kex_common::ExecutorParams&, std::span<const std::uint8_t>) {
  return kex::Err(kc_executor_common::ExecutionError{kc_executor_common::execution_error::RuntimeConstruction{
      kc_executor_common::RuntimeBuildError::other("this build has no WebAssembly engine to run the artifact")}});
}

}  // namespace kex_runling::placeholder
