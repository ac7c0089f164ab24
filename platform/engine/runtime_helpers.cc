// The helpers that generated code calls (HelperTable) and the way from a
// guest call into a host function.
#include <cstring>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/trap_handler.h"
#include "support/panic.h"

namespace kex::engine {

using internal::TableEntry;
using internal::TrapCode;

TrapKind trap_kind(TrapCode code) {
  switch (code) {
#define KEX_TRAP(Code, Kind, value, text) \
  case TrapCode::Code:                    \
    return TrapKind::Kind;
#include "platform/engine/traps.def"
  }
  return TrapKind::Unreachable;
}

namespace {

std::uint32_t memory_grow_helper(internal::VmContext* context, std::uint32_t delta) {
  auto* instance = static_cast<InstanceState*>(context->instance);
  auto grown = instance->memory->grow(delta);
  return grown ? *grown : 0xFFFFFFFFu;
}

// Runs the host function; true when it failed, with the trap's message left
// in the store. Host exceptions are caught here; only an allocation of the
// call's own vectors or texts can still throw.
bool run_host_function(InstanceState* instance, std::uint32_t import_index, std::uint64_t* values) {
  const HostDefinition& host = *instance->host_imports[import_index];
  std::vector<RawValue> args(host.type.params.size());
  std::vector<RawValue> results(host.type.results.size());
  for (std::size_t k = 0; k < args.size(); ++k) args[k].bits = values[k];
  std::string message;
  bool failed = false;
  try {
    auto r = host.function(*instance->store->owner, args, results);
    if (!r) {
      message = std::move(r).error();
      failed = true;
    }
  } catch (const Panic& p) {
    message = std::string("host code panicked: ") + p.what();
    failed = true;
  } catch (const std::exception& e) {
    message = std::string("host code panicked: ") + e.what();
    failed = true;
  } catch (...) {
    message = "host code panicked";
    failed = true;
  }
  if (!failed) {
    for (std::size_t k = 0; k < results.size(); ++k) values[k] = results[k].bits;
  } else {
    instance->store->pending_host_message = std::move(message);
  }
  return failed;
}

void call_host_helper(internal::VmContext* context, std::uint32_t import_index, std::uint64_t* values) {
  auto* instance = static_cast<InstanceState*>(context->instance);
  bool failed;
  // No exception may leave this frame: generated code above it cannot be unwound.
  try {
    failed = run_host_function(instance, import_index, values);
  } catch (...) {
    instance->store->pending_host_message.clear();
    instance->store->pending_host_message.append("out of memory");  // fits the string's own buffer
    failed = true;
  }
  // Everything above is destroyed; the jump skips only trivial frames.
  if (failed) {
    internal::record_helper_caller(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    internal::raise_host_trap(std::move(instance->store->pending_host_message));
  }
}

// Helpers are called from generated code; their own frames keep frame
// pointers (this file is built so), so the guest frames above them can be
// recorded for the backtrace.
[[noreturn]] void trap_from_helper(TrapCode code, void* helper_frame) {
  internal::record_helper_caller(reinterpret_cast<std::uintptr_t>(helper_frame));
  internal::raise_trap(code);
}

bool out_of_range(std::uint64_t start, std::uint64_t count, std::uint64_t size) {
  return start + count > size;
}

void memory_copy_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(src, count, memory.size_bytes) || out_of_range(dst, count, memory.size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memmove(memory.base + dst, memory.base + src, count);
}

void memory_fill_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t value,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(dst, count, memory.size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memset(memory.base + dst, static_cast<int>(value & 0xFF), count);
}

// Only active segments exist while reference types are off, and they are
// dropped once instantiation applied them: every segment has length 0 here.
void memory_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->memory->size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
}

void drop_helper(internal::VmContext*, std::uint32_t) {}

void table_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->table->size))
    trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
}

void table_copy_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  internal::VmTable& table = *context->table;
  if (out_of_range(src, count, table.size) || out_of_range(dst, count, table.size))
    trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
  std::memmove(table.entries + dst, table.entries + src, std::size_t{count} * sizeof(TableEntry));
}

}  // namespace

const internal::HelperTable kGuestHelpers = {memory_grow_helper, call_host_helper,   memory_copy_helper,
                                             memory_fill_helper, memory_init_helper, drop_helper,
                                             table_init_helper,  drop_helper,        table_copy_helper};

}  // namespace kex::engine
