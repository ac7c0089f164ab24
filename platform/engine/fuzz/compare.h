// Comparing a run of a module by this engine with the reference's: the same
// exports called in the same order, the same values logged, the same results
// bit for bit, a trap where the reference trapped (trap texts differ between
// engines, so only the fact counts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/engine/fuzz/diff_run.h"

namespace kex::engine::diff_fuzz {

// What was compared, and what was not and why.
struct Tally {
  std::uint64_t modules = 0;
  std::uint64_t exports = 0;  // exported functions, once per module
  std::uint64_t runs = 0;     // a module under one engine setup
  std::uint64_t calls = 0;    // over all runs
  std::uint64_t calls_trapped = 0;
  std::uint64_t logs = 0;
  std::map<std::string, std::uint64_t> skipped_runs;   // by reason
  std::map<std::string, std::uint64_t> skipped_calls;  // by reason
};

// The first difference, or nothing. A call that meets a limit the two sides
// set differently (binaryen's call depth, this engine's native stack, a host
// limit of binaryen's) ends the comparison there: the state it left differs
// from then on. Counts what it compared and skipped in `tally`.
[[nodiscard]] std::optional<std::string> compare_runs(const ReferenceRun& reference, const EngineRun& ours,
                                                      Tally& tally);

}  // namespace kex::engine::diff_fuzz
