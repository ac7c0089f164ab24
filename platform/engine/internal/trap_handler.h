// The engine's trap signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE) and the
// way into and out of guest code. The handlers are process-wide state owned
// here: installed once, before the first guest call, and never removed. They
// act only on a thread that is inside a guest call and only for a fault
// whose PC lies in registered generated code; anything else goes to the
// handler that was installed before, or crashes the process as it would
// have without us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/engine/internal/abi.h"

namespace kex::engine::internal {

// Generated code the handlers recognise. Ranges are registered when code is
// mapped and unregistered before it is unmapped; any thread may do either.
// `owner` is handed back by code_owner for addresses in the range. Returns
// false when the registry (4096 ranges) is full.
[[nodiscard]] bool register_code(const void* start, std::size_t size, const void* owner);
void unregister_code(const void* start);

// The registered owner of the code containing `pc`, or null. Not for
// signal handlers.
const void* code_owner(std::uintptr_t pc);

inline constexpr std::size_t kMaxTrapFrames = 64;

struct GuestTrap {
  TrapCode code = TrapCode::Unreachable;
  std::string host_message;  // for TrapCode::HostError
  // Program counters of the guest frames at the trap, innermost first: the
  // trapping instruction, then return addresses.
  std::uintptr_t frames[kMaxTrapFrames] = {};
  std::size_t frame_count = 0;
};

// Calls `trampoline(context, code, values)` on this thread. Sets `*stack_limit`
// for the outermost guest call of the thread: `max_stack` bytes below the
// current stack pointer, never lower than a margin above the end of the
// thread's stack. Returns true when the call completed, false on a trap,
// with `trap` filled in.
bool call_guest(EntryTrampoline trampoline, VmContext* context, void* code, std::uint64_t* values,
                std::uintptr_t* stack_limit, std::uint64_t max_stack, GuestTrap& trap);

// Leaves the current guest call with a host error. Must be called from a
// host function's helper frame with nothing left to destroy on the way out.
[[noreturn]] void raise_host_trap(std::string message);

// Records the guest frames above a helper called from generated code, given
// the helper's own frame address (its code keeps frame pointers).
void record_helper_caller(std::uintptr_t helper_frame);

// Leaves the current guest call with a trap, from a helper frame that has
// nothing left to destroy.
[[noreturn]] void raise_trap(TrapCode code);

// Whether this thread is inside a guest call.
bool in_guest_call();

}  // namespace kex::engine::internal
