// The helpers that generated code calls (HelperTable) and the way from a
// guest call into a host function.
#include <cstring>
#include <memory>
#include <span>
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

// Returns the old page count, or -1 when the memory would pass its maximum.
// A commit the kernel refuses is no answer the guest could act on: the call
// traps, and its text is made once the guest call has returned.
std::uint32_t memory_grow_helper(internal::VmContext* context, std::uint32_t delta) {
  auto* instance = static_cast<InstanceState*>(context->instance);
  auto grown = instance->memory->grow(delta);
  if (grown) return *grown;
  if (grown.error().beyond_maximum) return 0xFFFFFFFFu;
  internal::current_guest_trap()->os_error = grown.error().os_error;
  internal::raise_trap_from_helper(TrapCode::MemoryCommitFailed, __builtin_frame_address(0));
}

// Room for the arguments or results of one host call, inline for the usual
// few.
class HostValues {
 public:
  explicit HostValues(std::size_t count) : count_(count) {
    if (count > kInline) heap_ = std::make_unique<RawValue[]>(count);
  }
  std::span<RawValue> values() { return {heap_ ? heap_.get() : inline_, count_}; }

 private:
  static constexpr std::size_t kInline = 8;
  std::size_t count_;
  RawValue inline_[kInline];
  std::unique_ptr<RawValue[]> heap_;
};

// Runs the host function on the spilled values. This is the one place where
// anything a host function throws is caught: the handlers only keep the
// exception and point at its text, so that no handler can throw in turn, and
// the trap's text is made after the guest call (host_failure_text). On a
// failure, returns false with the failure in the guest call's trap record.
bool run_host_function(InstanceState* instance, std::uint32_t import_index, std::uint64_t* values) noexcept {
  internal::HostCodeScope host_code;
  internal::HostFailure failure;
  try {
    const HostDefinition& host = *instance->host_imports[import_index];
    HostValues args(host.type.params.size());
    HostValues results(host.type.results.size());
    for (std::size_t k = 0; k < args.values().size(); ++k) args.values()[k].bits = values[k];
    auto r = host.function(*instance->store->owner, args.values(), results.values());
    if (r) {
      for (std::size_t k = 0; k < results.values().size(); ++k) values[k] = results.values()[k].bits;
      return true;
    }
    failure.error = std::move(r).error();
  } catch (const Panic& p) {
    failure = {{}, std::current_exception(), true, p.text()};
  } catch (const std::string& text) {
    failure = {{}, std::current_exception(), true, text};
  } catch (const char* text) {
    failure = {{}, std::current_exception(), text != nullptr, text != nullptr ? text : ""};
  } catch (...) {
    failure = {{}, std::current_exception(), false, {}};
  }
  internal::current_guest_trap()->host = std::move(failure);
  return false;
}

void call_host_helper(internal::VmContext* context, std::uint32_t import_index, std::uint64_t* values) {
  // Everything the host call made is destroyed before the jump, which skips
  // only this frame.
  if (!run_host_function(static_cast<InstanceState*>(context->instance), import_index, values))
    internal::raise_trap_from_helper(TrapCode::HostError, __builtin_frame_address(0));
}

bool out_of_range(std::uint64_t start, std::uint64_t count, std::uint64_t size) {
  return start + count > size;
}

void memory_copy_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(src, count, memory.size_bytes) || out_of_range(dst, count, memory.size_bytes))
    internal::raise_trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memmove(memory.base + dst, memory.base + src, count);
}

void memory_fill_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t value,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(dst, count, memory.size_bytes))
    internal::raise_trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memset(memory.base + dst, static_cast<int>(value & 0xFF), count);
}

// Only active segments exist while reference types are off, and they are
// dropped once instantiation applied them: every segment has length 0 here.
void memory_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->memory->size_bytes))
    internal::raise_trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
}

void drop_helper(internal::VmContext*, std::uint32_t) {}

void table_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->table->size))
    internal::raise_trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
}

void table_copy_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  internal::VmTable& table = *context->table;
  if (out_of_range(src, count, table.size) || out_of_range(dst, count, table.size))
    internal::raise_trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
  std::memmove(table.entries + dst, table.entries + src, std::size_t{count} * sizeof(TableEntry));
}

}  // namespace

std::string host_failure_text(const internal::HostFailure& failure) {
  if (!failure.panic) return failure.error;
  if (!failure.panic_has_text) return std::string(kHostPanicText);
  return std::string(kHostPanicText) + ": " + std::string(failure.panic_text);
}

const internal::HelperTable kGuestHelpers = {memory_grow_helper, call_host_helper,   memory_copy_helper,
                                             memory_fill_helper, memory_init_helper, drop_helper,
                                             table_init_helper,  drop_helper,        table_copy_helper};

}  // namespace kex::engine
