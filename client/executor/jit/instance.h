// The instance and call side: from a CompiledRuntime to the output of one
// call of a guest entry point. One call, in order: instantiate in a fresh
// store, find `memory`, `__indirect_function_table` (optional),
// `__heap_base` and the entry point (i32, i32) -> i64, place the input in a
// guest heap block of a fresh allocator, call, classify a trap, copy the
// output out, release the allocator and the instance.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/executor/common/error.h"
#include "client/executor/jit/runtime.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/result.h"

namespace kc_executor_jit {

// The export to call.
struct CallTarget {
  std::string export_name;
};

class RuntimeInstance {
 public:
  // Output bytes of the call, or:
  // - RuntimeConstruction(Other("failed to instantiate a new WASM module
  //   instance: ...")) when instantiation fails;
  // - Other with "memory is not exported under `memory` name", "the `memory`
  //   export should have memory type", "__heap_base is not found", "__heap_base
  //   is not a global", "__heap_base is not a i32", "Exported method <name> is
  //   not found", "Export <name> is not a function", "Exported function
  //   '<name>' has invalid signature.", "memory write is out of bounds",
  //   "memory read is out of bounds";
  // - Allocator when the input does not fit a heap block;
  // - AbortedDueToTrap (or AbortedDueToPanic when a panic message was set)
  //   when the call traps, with the trap's text and the guest backtrace;
  // - OutputExceedsBounds when the returned range leaves the memory.
  kex::Result<std::vector<std::uint8_t>, kc_executor_common::ExecutionError> invoke(
      const CallTarget& target, std::span<const std::uint8_t> input) const;

 private:
  friend RuntimeInstance make_runtime_instance(const CompiledRuntime& runtime);
  explicit RuntimeInstance(CompiledRuntime runtime) : runtime_(std::move(runtime)) {}
  CompiledRuntime runtime_;
};

// Shares the runtime's engine and module; cannot fail.
RuntimeInstance make_runtime_instance(const CompiledRuntime& runtime);

// ExecutionError::Other with the text.
kc_executor_common::ExecutionError other_executor_error(std::string text);

// Builds the runtime from the artifact (a failure is RuntimeConstruction with
// the build error), then calls its `validate_block` with the parameters and
// returns a copy of the output. From bytes in memory, a copy of them is
// loaded.
kex::Result<std::vector<std::uint8_t>, kc_executor_common::ExecutionError> call_validate_block(
    const kex::engine::ArtifactFile& artifact, const kex_primitives::ExecutorParams& params,
    std::span<const std::uint8_t> validation_params);
kex::Result<std::vector<std::uint8_t>, kc_executor_common::ExecutionError> call_validate_block(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params,
    std::span<const std::uint8_t> validation_params);

}  // namespace kc_executor_jit
