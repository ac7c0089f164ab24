// RuntimeBlob: validation code parsed into a module and readied for
// compilation. The preparation road, in order:
//
//   prevalidate_code (parse) -> adapt_blob (meter_stack_depth,
//   export_imported_memory, apply_heap_policy) -> to_bytes -> the compiler.
//
// A blob is moved from step to step, never shared; a failed step drops it.
// Every error is RuntimeBuildError::Other with the texts below.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/executor/common/error.h"
#include "client/executor/common/execution_semantics.h"
#include "support/result.h"
#include "wasm/module.h"

namespace kc_executor_common {

class RuntimeBlob {
 public:
  // Parses the code: "cannot deserialize module: " and the reader's error in
  // its debug form when the bytes are not a module the reader accepts.
  static kex::Result<RuntimeBlob, RuntimeBuildError> from_code(std::span<const std::uint8_t> code);

  RuntimeBlob(RuntimeBlob&&) noexcept = default;
  RuntimeBlob& operator=(RuntimeBlob&&) noexcept = default;
  RuntimeBlob(const RuntimeBlob&) = delete;
  RuntimeBlob& operator=(const RuntimeBlob&) = delete;

  const corvex_wasm::Module& module() const { return module_; }
  corvex_wasm::Module& module() { return module_; }
  corvex_wasm::Module into_module() && { return std::move(module_); }

  static RuntimeBlob from_module(corvex_wasm::Module module) { return RuntimeBlob(std::move(module)); }

 private:
  explicit RuntimeBlob(corvex_wasm::Module module) : module_(std::move(module)) {}
  corvex_wasm::Module module_;
};

// The prevalidation of preparation: from_code.
kex::Result<RuntimeBlob, RuntimeBuildError> prevalidate_code(std::span<const std::uint8_t> code);

// meter_stack_depth (when the semantics carry a stack limit), then
// export_imported_memory, then apply_heap_policy; the first error ends it.
kex::Result<RuntimeBlob, RuntimeBuildError> adapt_blob(RuntimeBlob blob, const ExecutionSemantics& semantics);

// Runs the stack-depth limiter: "cannot inject the stack limiter: " and the
// limiter's text on failure.
kex::Result<RuntimeBlob, RuntimeBuildError> meter_stack_depth(RuntimeBlob blob,
                                                              std::uint32_t stack_logical_max);

// Turns the first memory import (whatever its names) into a memory section
// with the import's limits and appends an export of memory 0 under the
// import's name. Nothing happens without a memory import. A module that also
// defines a memory fails with "can't convert a memory import into an export:
// failed to insert a new memory section: " and the placement error.
kex::Result<void, RuntimeBuildError> export_imported_memory(RuntimeBlob& blob);

// Every memory gets the policy's maximum, and an initial size no larger:
// "no memory section found" or "memory section is empty" otherwise.
kex::Result<void, RuntimeBuildError> apply_heap_policy(RuntimeBlob& blob, const HeapPolicy& policy);

// The module's bytes. Writing into memory fails only for a length past 32
// bits, which gives "cannot serialize module: " and the writer's error.
kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> to_bytes(RuntimeBlob blob);

}  // namespace kc_executor_common
