/*
 * Parses validation code into a module, rewrites it for the executor and turns it back into bytes.
 * Metering consumes the blob and yields a new one, while the two memory steps edit the module in
 * place. Their order matters, because the heap policy looks only at the memory section and an
 * imported memory has to be moved there first.
 */
#include "client/executor/common/runtime_blob.h"

#include <algorithm>

#include "stackguard/stack_limiter.h"
#include "wasm/module_editing.h"
#include "wasm/module_io.h"

namespace kc_executor_common {
namespace {

using corvex_wasm::Import;

// The first memory import, removed from the list (the section stays, even
// when it becomes empty).
std::optional<Import> take_memory_import(corvex_wasm::Module& module_) {
  std::vector<Import>* imports = corvex_wasm::import_section(module_);
  if (!imports) return std::nullopt;
  auto found = std::find_if(imports->begin(), imports->end(), [](const Import& import) {
    return corvex_wasm::import_kind(import.descriptor) == corvex_wasm::ExternalKind::Memory;
  });
  if (found == imports->end()) return std::nullopt;
  // Moved out before the erase, which destroys or overwrites the element that the iterator points
  // to.
  Import import = std::move(*found);
  imports->erase(found);
  return import;
}

}  // namespace

kex::Result<RuntimeBlob, RuntimeBuildError> RuntimeBlob::from_code(std::span<const std::uint8_t> code) {
  auto parsed = corvex_wasm::parse_module(code);
  if (!parsed)
    return kex::Err(RuntimeBuildError::other("cannot deserialize module: " + parsed.error().debug()));
  return RuntimeBlob(std::move(*parsed));
}

kex::Result<RuntimeBlob, RuntimeBuildError> prevalidate_code(std::span<const std::uint8_t> code) {
  return RuntimeBlob::from_code(code);
}

kex::Result<RuntimeBlob, RuntimeBuildError> adapt_blob(RuntimeBlob blob,
                                                       const ExecutionSemantics& semantics) {
  // Semantics without a stack limit let the code through unmetered.
  if (semantics.stack_limit)
    blob = KEX_TRY(meter_stack_depth(std::move(blob), semantics.stack_limit->stack_logical_max));
  KEX_TRY(export_imported_memory(blob));
  // Run before the export step, this would fail with "no memory section found" for a module that
  // imports its memory.
  KEX_TRY(apply_heap_policy(blob, semantics.heap_policy));
  return blob;
}

kex::Result<RuntimeBlob, RuntimeBuildError> meter_stack_depth(RuntimeBlob blob,
                                                              std::uint32_t stack_logical_max) {
  // into_module can be called only on an rvalue, so the blob gives up its module here and a
  // failure leaves nothing to go back to.
  auto instrumented = stackguard::instrument_stack_limit(std::move(blob).into_module(), stack_logical_max);
  if (!instrumented) {
    return kex::Err(RuntimeBuildError::other("cannot inject the stack limiter: " +
                                             std::string(instrumented.error().text)));
  }
  return RuntimeBlob::from_module(std::move(*instrumented));
}

kex::Result<void, RuntimeBuildError> export_imported_memory(RuntimeBlob& blob) {
  corvex_wasm::Module& module_ = blob.module();
  // The import is gone from the list before the placement below can fail, so after an error the
  // blob is already changed and must be dropped.
  std::optional<Import> import = take_memory_import(module_);
  if (!import) return {};
  corvex_wasm::MemoryType memory = std::get<corvex_wasm::MemoryType>(import->descriptor);
  // Placement refuses a second memory section, and that is how a module with both an imported and
  // a defined memory is caught.
  auto placed = corvex_wasm::place_section(module_.sections, corvex_wasm::MemorySection{{memory}});
  if (!placed) {
    return kex::Err(RuntimeBuildError::other(
        "can't convert a memory import into an export: failed to insert a new memory section: " +
        placed.error().display()));
  }
  if (!corvex_wasm::export_section(module_)) {
    // Cannot fail: the module has no export section.
    (void)corvex_wasm::place_section(module_.sections, corvex_wasm::ExportSection{});
  }
  // The section is looked up again because placing one can move the others. The import's field
  // name is kept and its module name dropped, so env:memory becomes the export "memory".
  corvex_wasm::export_section(module_)->push_back(
      corvex_wasm::Export{std::move(import->name), {corvex_wasm::ExternalKind::Memory, 0}});
  return {};
}

kex::Result<void, RuntimeBuildError> apply_heap_policy(RuntimeBlob& blob, const HeapPolicy& policy) {
  std::vector<corvex_wasm::MemoryType>* memories = corvex_wasm::memory_section(blob.module());
  if (!memories) return kex::Err(RuntimeBuildError::other("no memory section found"));
  if (memories->empty()) return kex::Err(RuntimeBuildError::other("memory section is empty"));
  for (corvex_wasm::MemoryType& memory : *memories) {
    memory.limits.maximum = policy.max_pages;
    // An initial size above the maximum would make the module invalid, so 3000 pages under a
    // policy of 2080 become 2080, while 17 stay 17. The declared maximum does not count, even when
    // it is smaller than the policy's.
    memory.limits.initial = std::min(memory.limits.initial, policy.max_pages);
  }
  return {};
}

kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> to_bytes(RuntimeBlob blob) {
  auto written = corvex_wasm::write_module(std::move(blob).into_module());
  if (!written)
    return kex::Err(RuntimeBuildError::other("cannot serialize module: " + written.error().debug()));
  // The explicit move is needed because *written is an lvalue, and without it the bytes would be
  // copied into the result.
  return std::move(*written);
}

}  // namespace kc_executor_common
