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
#include <exception>
#include <string>
#include <string_view>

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

// Why a host function ended its guest call, recorded without allocating:
// its own error text (moved here), or an exception it let out, kept alive
// with the text it carries (empty for a payload that is not text).
struct HostFailure {
  std::string error;
  std::exception_ptr panic;  // null unless it let one out
  bool panic_has_text = false;
  std::string_view panic_text;  // inside *panic
};

struct GuestTrap {
  TrapCode code = TrapCode::Unreachable;
  HostFailure host;  // for TrapCode::HostError
  int os_error = 0;  // for TrapCode::MemoryCommitFailed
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

// The trap record of this thread's innermost guest call, or null outside
// one. A helper fills in what its trap needs before raising it.
GuestTrap* current_guest_trap();

// Leaves the innermost guest call with `code` from a helper that generated
// code called, recording the guest frames above the helper's own frame (its
// code keeps frame pointers). The helper must have nothing left to destroy:
// the jump skips its frame.
[[noreturn]] void raise_trap_from_helper(TrapCode code, const void* helper_frame);

// Marks host code running inside a guest call (a host function and the
// boundary around it): there it may allocate and throw, as long as nothing
// leaves the boundary.
class HostCodeScope {
 public:
  HostCodeScope();
  ~HostCodeScope();
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  bool was_in_host_ = false;
};

// Whether this thread runs in guest frames or in a helper called from them,
// outside any host function: where nothing may allocate or throw.
bool in_guest_frames();

}  // namespace kex::engine::internal
