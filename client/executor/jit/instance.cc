/*
 * Runs one guest call, from a compiled runtime to a copy of the output bytes.
 * RuntimeInstance::invoke opens a fresh store and instance, reads the heap base, resolves the
 * entry point and hands over to call_with_input, which places the input in guest memory, calls and
 * reads the result. The allocator moves into the store's host state just before the call, and
 * take_allocator takes it back afterwards, whether the call returned or trapped. The
 * call_validate_block overloads build a runtime first and then follow the same path.
 */
#include "client/executor/jit/instance.h"

#include <cstring>
#include <optional>
#include <utility>

#include "client/executor/jit/host_call_context.h"
#include "support/panic.h"

namespace kc_executor_jit {
namespace {

using kc_executor_common::ExecutionError;
using kc_executor_common::MessageWithBacktrace;
using kex::engine::ValueType;
namespace execution_error = kc_executor_common::execution_error;

// The store and instance of one call.
struct LiveInstance {
  // Declared first and therefore destroyed last, after the handles below to things that live in
  // it.
  std::unique_ptr<kex::engine::Store> store;
  kex::engine::Instance instance{nullptr};
  kex::engine::Memory memory{nullptr};
  // Empty when the module exports no such table, which is not an error.
  std::optional<kex::engine::Table> table;

  ExecutorStoreData& data() { return executor_store_data(*store); }
};

// Gives a complete instance or the first failure. The store data receives the memory and the table
// at the end, since they exist only once the module is instantiated.
kex::Result<std::unique_ptr<LiveInstance>, ExecutionError> open_live_instance(
    const CompiledRuntime& runtime) {
  auto live = std::make_unique<LiveInstance>();
  live->store = std::make_unique<kex::engine::Store>(runtime.engine, std::make_unique<ExecutorStoreData>());
  auto instance = runtime.instance_pre.instantiate(*live->store);
  if (!instance)
    return kex::Err(
        ExecutionError{execution_error::RuntimeConstruction{kc_executor_common::RuntimeBuildError::other(
            "failed to instantiate a new WASM module instance: " + instance.error().display())}});
  live->instance = *instance;
  auto memory_export = live->instance.get_export("memory");
  if (!memory_export) return kex::Err(other_executor_error("memory is not exported under `memory` name"));
  if (memory_export->kind != kex::engine::ExternKind::Memory)
    return kex::Err(other_executor_error("the `memory` export should have memory type"));
  // The presence and kind checks above are what make this dereference valid.
  live->memory = *live->instance.get_memory("memory");
  live->table = live->instance.get_table("__indirect_function_table");
  live->data().memory = live->memory;
  live->data().table = live->table;
  return live;
}

// The value becomes the start of the allocator's heap in call_with_input.
kex::Result<std::uint32_t, ExecutionError> read_heap_base(const kex::engine::Instance& instance) {
  auto heap_base = instance.get_export("__heap_base");
  if (!heap_base) return kex::Err(other_executor_error("__heap_base is not found"));
  if (heap_base->kind != kex::engine::ExternKind::Global)
    return kex::Err(other_executor_error("__heap_base is not a global"));
  const kex::engine::Global global = *instance.get_global("__heap_base");
  if (global.type().type != ValueType::I32) return kex::Err(other_executor_error("__heap_base is not a i32"));
  // The engine hands out a signed i32 while addresses are unsigned: -65536 becomes 4294901760, so
  // a base in the upper half of the address space is kept.
  return static_cast<std::uint32_t>(global.get().i32());
}

// Checks presence, kind and signature in turn, so that each has its own error text. The signature
// must match exactly, because invoke_resolved_call passes two i32 values and reads one i64 without
// looking again.
kex::Result<kex::engine::Func, ExecutionError> resolve_entry_point(const kex::engine::Instance& instance,
                                                                   const std::string& name) {
  auto entry = instance.get_export(name);
  if (!entry) return kex::Err(other_executor_error("Exported method " + name + " is not found"));
  if (entry->kind != kex::engine::ExternKind::Func)
    return kex::Err(other_executor_error("Export " + name + " is not a function"));
  const kex::engine::Func func = *instance.get_func(name);
  const kex::engine::FuncType entry_type{{ValueType::I32, ValueType::I32}, {ValueType::I64}};
  if (func.type() != entry_type)
    return kex::Err(other_executor_error("Exported function '" + name + "' has invalid signature."));
  return func;
}

// The whole range is checked before a byte is written, so a refused write leaves guest memory
// unchanged.
kex::Result<void, ExecutionError> copy_to_guest(const kex::engine::Memory& memory, std::uint32_t address,
                                                std::span<const std::uint8_t> bytes) {
  auto range = bounded_range(address, bytes.size(), memory.size_bytes());
  if (!range) return kex::Err(other_executor_error("memory write is out of bounds"));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(memory.data() + range->start, bytes.data(), bytes.size());
  return {};
}

// The result owns its bytes, so it stays valid after the store is gone.
kex::Result<std::vector<std::uint8_t>, ExecutionError> copy_from_guest(const kex::engine::Memory& memory,
                                                                       std::uint32_t address,
                                                                       std::uint32_t length) {
  auto range = bounded_range(address, length, memory.size_bytes());
  if (!range) return kex::Err(other_executor_error("memory read is out of bounds"));
  return std::vector<std::uint8_t>(memory.data() + range->start, memory.data() + range->end);
}

// Takes the panic message out of the state, so it is reported once. When one is set it replaces
// the trap's own text and the error becomes AbortedDueToPanic; the backtrace is kept either way,
// and an empty one becomes absent.
ExecutionError classify_trap(const kex::engine::Trap& trap, HostCallState& state) {
  std::optional<kc_executor_common::Backtrace> backtrace;
  if (!trap.backtrace.empty()) backtrace = kc_executor_common::Backtrace{kex::engine::backtrace_text(trap)};
  std::optional<std::string> panic_message = std::exchange(state.panic_message, std::nullopt);
  if (panic_message)
    return ExecutionError{
        execution_error::AbortedDueToPanic{MessageWithBacktrace{*panic_message, backtrace}}};
  return ExecutionError{execution_error::AbortedDueToTrap{MessageWithBacktrace{trap.message, backtrace}}};
}

// The address and length keep their bits when cast to i32, and the i64 result is returned raw for
// read_output to split. The host state must be set beforehand: a trap is classified from it here,
// before take_allocator clears it.
kex::Result<std::uint64_t, ExecutionError> invoke_resolved_call(LiveInstance& live,
                                                                const kex::engine::Func& entry,
                                                                std::uint32_t address, std::uint32_t length) {
  const kex::engine::RawValue args[] = {kex::engine::RawValue::from_i32(static_cast<std::int32_t>(address)),
                                        kex::engine::RawValue::from_i32(static_cast<std::int32_t>(length))};
  kex::engine::RawValue result[1];
  auto called = entry.call(*live.store, args, result);
  if (called) return result[0].bits;
  auto& state = live.data().host_state;
  if (!state) kex::panic("host state cannot be empty while a function is being called; qed");
  return kex::Err(classify_trap(called.error(), *state));
}

// Ends the host state of the call. The allocator is moved out before the reset, which destroys
// whatever the state still holds. A missing state or allocator is a broken invariant of the host,
// hence a panic and not an ExecutionError.
std::unique_ptr<kc_allocator::FreeingBumpAllocator> take_allocator(ExecutorStoreData& data) {
  if (!data.host_state)
    kex::panic("the host state is always set before calling into WASM so it can't be None here; qed");
  auto allocator = std::move(data.host_state->allocator);
  data.host_state.reset();
  if (!allocator)
    kex::panic("Allocator is always set and only unavailable when doing an allocation/deallocation; qed");
  return allocator;
}

kex::Result<std::vector<std::uint8_t>, ExecutionError> read_output(const kex::engine::Memory& memory,
                                                                   std::uint64_t packed) {
  // The low 32 bits are the address and the high 32 bits the length: 0x0000000500001000 means 5
  // bytes at address 4096.
  const auto address = static_cast<std::uint32_t>(packed);
  const auto length = static_cast<std::uint32_t>(packed >> 32);
  // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFF0 + 0x20 stays 0x100000010 and is
  // refused, where 32 bits would give 0x10. Testing here yields OutputExceedsBounds instead of the
  // general read error of copy_from_guest. A range that ends exactly at the memory's size passes.
  if (std::uint64_t{address} + length > memory.size_bytes())
    return kex::Err(ExecutionError{execution_error::OutputExceedsBounds{}});
  return copy_from_guest(memory, address, length);
}

kex::Result<std::vector<std::uint8_t>, ExecutionError> call_with_input(LiveInstance& live,
                                                                       const kex::engine::Func& entry,
                                                                       std::uint32_t heap_base,
                                                                       std::span<const std::uint8_t> input) {
  auto allocator = std::make_unique<kc_allocator::FreeingBumpAllocator>(heap_base);
  const auto length = static_cast<std::uint32_t>(input.size());
  // Comparing back detects a narrowed length: 2^32 + 5 bytes would become 5, and is refused
  // instead of being cut short.
  if (length != input.size())
    return kex::Err(ExecutionError{execution_error::Allocator{
        kc_allocator::AllocatorError{kc_allocator::allocator_error::RequestedAllocationTooLarge{}}}});
  EngineHeapMemory heap(live.memory);
  auto address = allocator->alloc_block(heap, length);
  if (!address) return kex::Err(ExecutionError{execution_error::Allocator{address.error()}});
  KEX_TRY(copy_to_guest(live.memory, *address, input));
  // From here the state owns the allocator, and its panic message starts empty. Setting it after
  // the input is in place means that the early returns above leave no state behind.
  live.data().host_state.emplace(HostCallState{std::move(allocator), std::nullopt});
  auto packed = invoke_resolved_call(live, entry, *address, length);
  // Runs before the result is looked at, so a trap clears the state as well.
  allocator = take_allocator(live.data());
  auto output =
      packed ? read_output(live.memory, *packed)
             : kex::Result<std::vector<std::uint8_t>, ExecutionError>(kex::Err(std::move(packed).error()));
  // The allocator goes (logging its statistics) before the instance does.
  allocator.reset();
  return output;
}

}  // namespace

ExecutionError other_executor_error(std::string text) {
  return ExecutionError{execution_error::Other{std::move(text)}};
}

RuntimeInstance make_runtime_instance(const CompiledRuntime& runtime) { return RuntimeInstance(runtime); }

// Each call gets its own instance, so no guest memory or globals carry over to the next. When a
// module has several faults, the order here decides which is reported: memory, then heap base,
// then entry point.
kex::Result<std::vector<std::uint8_t>, ExecutionError> RuntimeInstance::invoke(
    const CallTarget& target, std::span<const std::uint8_t> input) const {
  auto live = KEX_TRY(open_live_instance(runtime_));
  const std::uint32_t heap_base = KEX_TRY(read_heap_base(live->instance));
  const kex::engine::Func entry = KEX_TRY(resolve_entry_point(live->instance, target.export_name));
  return call_with_input(*live, entry, heap_base, input);
}

// The runtime lives for this one call; a second call with the same artifact loads it again.
kex::Result<std::vector<std::uint8_t>, ExecutionError> call_validate_block(
    const kex::engine::ArtifactFile& artifact, const kex_primitives::ExecutorParams& params,
    std::span<const std::uint8_t> validation_params) {
  auto runtime = build_runtime(artifact, runtime_config_from_params(params));
  if (!runtime)
    return kex::Err(ExecutionError{execution_error::RuntimeConstruction{std::move(runtime).error()}});
  const RuntimeInstance instance = make_runtime_instance(*runtime);
  return instance.invoke(CallTarget{"validate_block"}, validation_params);
}

kex::Result<std::vector<std::uint8_t>, ExecutionError> call_validate_block(
    std::span<const std::uint8_t> artifact, const kex_primitives::ExecutorParams& params,
    std::span<const std::uint8_t> validation_params) {
  return call_validate_block(kex::engine::ArtifactFile::copy(artifact), params, validation_params);
}

}  // namespace kc_executor_jit
