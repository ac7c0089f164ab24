// Machine code as the code generators hand it to the image builder: the bytes
// of one routine, where it refers to other routines of the module, and the
// symbols the rest of the engine finds it by. Both code generators (the
// single-pass one and the one on LLVM) produce routines that follow the
// native calling convention below, so either may call the other.
//
// The native calling convention of a compiled WebAssembly function of type
// (p1 .. pn) -> (r1 .. rm), System V AMD64 throughout:
//   - argument 0 is the VmContext* (rdi);
//   - when m >= 2, argument 1 points to m 8-byte result slots that the callee
//     writes (i32 and f32 results zero-extended to 64 bits) and the function
//     returns nothing; when m == 1 the result is returned in rax or xmm0;
//   - then p1 .. pn as C arguments of type int32_t, int64_t, float, double
//     (integers in rsi, rdx, rcx, r8, r9, floats in xmm0-7, the rest on the
//     stack in 8-byte slots); the upper half of a register holding an i32 is
//     undefined, on the way in and on the way out;
//   - rbx, rbp, r12-r15 are preserved; rsp is 16-byte aligned at every call;
//   - every routine keeps a frame pointer chain (push rbp; mov rbp, rsp), so
//     that a trap can walk back through the guest frames;
//   - a routine checks the stack limit (*VmContext::stack_limit) before it
//     uses stack below it and traps with StackExhausted;
//   - traps are `ud1 eax, [rax + code]` (0F B9 40 code, optionally after a
//     67 prefix) with a TrapCode, read back by the signal handler.
// Imported functions are reached through their stub, host entry through the
// trampoline of the function's type (VmContext*, code, std::uint64_t* values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kex::engine::internal {

// A routine of the image: a function by its index in the function index
// space (imports are reached through their Stub, never as Function), the stub
// of an imported function, or the host-entry trampoline of a type.
struct CodeSymbol {
  enum class Kind : std::uint8_t { Function, Stub, Trampoline };
  Kind kind = Kind::Function;
  std::uint32_t index = 0;
  friend bool operator==(const CodeSymbol&, const CodeSymbol&) = default;
};

// A 32-bit PC-relative reference at `offset` in the routine's bytes:
// the linked value is address(target) + addend - address(place).
// (A call's rel32 has addend -4.)
struct CodeRelocation {
  std::uint32_t offset = 0;
  CodeSymbol target;
  std::int32_t addend = 0;
};

// The code of one routine: position-independent except for the relocations,
// which refer only to other routines of the same image.
struct MachineCode {
  std::vector<std::uint8_t> bytes;
  std::vector<CodeRelocation> relocations;
};

// Whether a function with `result_count` results returns them through the
// slots behind argument 1 (the calling convention above) instead of rax/xmm0.
inline bool results_in_memory(std::size_t result_count) { return result_count >= 2; }

// The NaNs that canonicalisation leaves: positive, quiet, payload zero.
inline constexpr std::uint32_t kCanonicalNanF32 = 0x7FC00000u;
inline constexpr std::uint64_t kCanonicalNanF64 = 0x7FF8000000000000u;

// How a defined function was compiled; recorded per function in the
// artifact. The choice is a deterministic function of the function's own code
// and the configuration, so the same module always gives the same artifact.
enum class Tier : std::uint8_t {
  Baseline = 0,   // the single-pass code generator
  Optimized = 1,  // LLVM with its optimisers
};

}  // namespace kex::engine::internal
