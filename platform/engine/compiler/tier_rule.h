// Which code generator compiles a function: a cheap rule on the function's
// own code, so that the same module always gets the same tiers (they are
// recorded in the artifact). The optimising tier is for code where its cost
// pays: functions with a loop or much arithmetic (unrolled rounds of a hash)
// that spend their time in their own instructions rather than in calls, not
// huge. Everything else, and every function when optimisation is off,
// takes the single-pass tier.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

// What the rule looks at: the body's size, its locals, whether it loops,
// how much arithmetic it does, and where it calls.
struct FunctionShape {
  std::uint64_t body_bytes = 0;
  std::uint64_t locals = 0;  // parameters included
  bool has_loop = false;
  std::uint64_t arithmetic = 0;  // numeric instructions
  // Calls of functions and of the runtime (memory.grow, the bulk
  // instructions), and those of them inside a loop.
  std::uint64_t calls = 0;
  std::uint64_t calls_in_loops = 0;
  std::uint64_t loop_instructions = 0;  // instructions inside loops
};

// Fails only on a body the validator would have refused.
[[nodiscard]] Result<FunctionShape, Error> function_shape(const Module& module, std::uint32_t function_index,
                                                          const Features& features);

// The optimising tier takes bodies up to this size and count of locals:
// beyond them LLVM's optimisers and register allocator grow superlinearly
// while the share of time the function runs stays what it was. Measured on
// the real modules (one core, the rest compiled by LLVM at its fastest, which
// cost about 1 s of sqlite3's and 2 s of resvg's): with 64 KiB sqlite3 took
// 8.4 s and resvg 20.5 s, with 8 KiB 5.2 s and 9.3 s, with 4 KiB 4.3 s and
// 7.1 s (V8 1.0 s and 2.4 s); the C kernels' loop functions are all below
// 2.5 KiB. To be tuned again against the single-pass tier's code.
inline constexpr std::uint64_t kOptimizedBodyBytes = 4 * 1024;
inline constexpr std::uint64_t kOptimizedLocals = 2048;
// Straight-line code with at least this many numeric instructions is worth
// optimising too: fully unrolled rounds run as long as a loop.
inline constexpr std::uint64_t kHeavyArithmetic = 400;
// A loop that calls is optimised only as a small driver whose own work is
// most of each turn (a dispatch loop): a body up to this size, with at least
// this many instructions inside loops per call made there. The
// indirect-call kernel (119 bytes, 40 per call) ran at 1.22x native
// optimised and 1.33x single-pass; recursive Fibonacci (15 per call) and
// the SHA-256 driver ran the same on either tier. Measured on the real
// modules (one core, against V8 TurboFan): optimising every loop took
// sqlite3 6.1x V8's time, resvg 3.1x, swc 6.1x, esbuild 4.4x (a third to a
// half of their instructions went to LLVM); with loops that call left
// single-pass, 0.96x, 0.96x, 0.60x and 0.09x (5-9% of the instructions,
// 0.4% of esbuild's). Every small calling loop (no count per call) cost
// sqlite3 another second (1.2 s -> 2.2 s); with the count, 1.2 s.
inline constexpr std::uint64_t kCallingLoopBytes = 256;
inline constexpr std::uint64_t kLoopInstructionsPerCall = 32;

// Beyond these even a forced optimising tier is not given a function: LLVM
// would take minutes on it.
inline constexpr std::uint64_t kHugeBodyBytes = 256 * 1024;
inline constexpr std::uint64_t kHugeLocals = 4096;

// The rule, or `forced` where given (tests compile every function by one
// tier; huge functions stay single-pass even then).
Tier choose_tier(const FunctionShape& shape, OptLevel level, std::optional<Tier> forced = std::nullopt);

}  // namespace kex::engine::internal
