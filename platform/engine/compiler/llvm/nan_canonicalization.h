// NaN canonicalisation where the bits of a NaN can be seen, with the same
// results as canonicalising every NaN-producing operation at once.
//
// Float values fall in classes: Raw (the result of an operation that may
// produce a NaN whose bits must become canonical: arithmetic, sqrt,
// rounding, min, max, promote, demote), Safe (canonicalising it changes
// nothing: non-NaN and canonical NaN constants, integer conversions), and
// Opaque (bits that must pass unchanged: loads, parameters, call results,
// reinterpretations, neg, abs and copysign results, other NaN constants).
// A phi or select joins its inputs' classes; one with both Raw and Opaque
// inputs is Mixed.
//
// Observers see the bits: stores, reinterpretation to an integer, neg, abs,
// copysign, global.set, call arguments and function results. Arithmetic and
// comparisons do not (a NaN input gives a NaN result, a comparison is false
// for every NaN), so a Raw value that only feeds them is never
// canonicalised. At an observer a Raw value is canonicalised; a Mixed one
// has its Raw inputs canonicalised on their own edges, never an Opaque
// value, since canonicalising a Raw value early is always allowed and
// canonicalising an Opaque one never is.
//
// Without canonicalisation configured the same places make a NaN quiet,
// as the hardware would have where LLVM folded x * 1.0 to x.
#pragma once

#include <llvm/ADT/DenseMap.h>
#include <llvm/IR/Instruction.h>

#include <utility>
#include <vector>

namespace kex::engine::internal::llvm_tier {

class Chunk;

enum class NanClass : std::uint8_t { Unknown, Safe, Raw, Opaque, Mixed };

// What translating a function records for the pass below.
struct NanObservations {
  // Values whose class their instruction does not tell (min and max are
  // selects of Raw results; canonicalisations are Safe).
  llvm::DenseMap<const llvm::Value*, NanClass> tagged;
  // (observer, operand index) of every float operand an observer sees.
  std::vector<std::pair<llvm::Instruction*, unsigned>> observed;

  void observe(llvm::Instruction* user, unsigned operand);
  llvm::Value* raw(llvm::Value* value) {
    tagged[value] = NanClass::Raw;
    return value;
  }
};

// Inserts the canonicalisations the observations need into `function`.
void canonicalize_observed(Chunk& chunk, llvm::Function& function, const NanObservations& observations);

}  // namespace kex::engine::internal::llvm_tier
