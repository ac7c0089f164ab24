/*
 * Decides whether the engine and the reference behaved alike on one module, and counts how much
 * was really compared. Whole-run failures are settled first, then the calls are walked in step,
 * each by its logs, outcome and results. The first mismatch comes back as text that gains its
 * position on the way out, for example "export f (call 2): result value 0: ...". An empty answer
 * covers both agreement and a skipped comparison; the tally tells them apart.
 */
#include "platform/engine/fuzz/compare.h"

#include "platform/engine/fuzz/binaryen.h"

namespace kex::engine::diff_fuzz {
namespace {

std::optional<std::string> value_difference(std::string_view reference, TypedValue ours) {
  // The printed text is read in the engine value's type, so text that does not parse as that type
  // is itself a difference.
  auto bits = parse_reference_value(ours.type, reference);
  if (!bits) return "reference printed " + bits.error();
  const TypedValue expected{ours.type, *bits};
  // Values compare as bits, not as numbers: 0 and -0 differ, and so do two NaNs with different
  // payloads.
  if (expected.bits == ours.bits) return std::nullopt;
  return "reference " + std::string(reference) + " (" + value_text(expected) + "), engine " +
         value_text(ours);
}

std::optional<std::string> values_difference(const std::vector<std::string>& reference,
                                             const std::vector<TypedValue>& ours) {
  // The counts must agree before the loop, which uses one index for both lists.
  if (reference.size() != ours.size())
    return std::to_string(reference.size()) + " values from the reference, " + std::to_string(ours.size()) +
           " from the engine";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    if (auto d = value_difference(reference[i], ours[i])) return "value " + std::to_string(i) + ": " + *d;
  }
  return std::nullopt;
}

// With neither field set the call matched; compare_call() sets at most one of them.
struct CallVerdict {
  std::optional<std::string> mismatch;
  std::optional<std::string> skip;  // a legitimate difference: the rest of the module is not comparable
};

// Limits that the two engines set differently end the comparison of a
// module: the state the call left behind differs from then on.
std::optional<std::string> limit_reason(const ReferenceCall& reference, const EngineCall& ours) {
  if (reference.outcome == Outcome::HostLimit) return "reference host limit";
  const bool reference_depth = reference.outcome == Outcome::DepthLimit;
  const bool engine_depth = ours.outcome == Outcome::DepthLimit;
  if (reference_depth && engine_depth) return "both engines' depth limits";
  if (reference_depth) return "reference call-depth limit";
  if (engine_depth) return "engine native stack exhausted";
  return std::nullopt;
}

// binaryen prints a logged i64 as two i32 values, the low half first.
std::vector<TypedValue> as_logged(const std::vector<TypedValue>& values) {
  std::vector<TypedValue> out;
  for (TypedValue v : values) {
    if (v.type != ValueType::I64) {
      out.push_back(v);
      continue;
    }
    // For example, 0x100000002 becomes 2 and then 1. The mask and the shift leave each half with a
    // clear upper part, as the bits parsed for an i32 have.
    out.push_back(TypedValue{ValueType::I32, v.bits & 0xFFFFFFFF});
    out.push_back(TypedValue{ValueType::I32, v.bits >> 32});
  }
  return out;
}

CallVerdict compare_call(const ReferenceCall& reference, const EngineCall& ours, Tally& tally) {
  // Limits are tested before anything else, since a call cut short on one side may have fewer logs
  // and another outcome without either engine being wrong.
  if (auto reason = limit_reason(reference, ours)) return {std::nullopt, *reason};
  if (reference.logs.size() != ours.logs.size())
    return {"the reference logged " + std::to_string(reference.logs.size()) + " times, the engine " +
            std::to_string(ours.logs.size())};
  // Logs are compared before outcomes, so a call that later trapped still has its earlier output
  // checked.
  for (std::size_t i = 0; i < ours.logs.size(); ++i) {
    if (auto d = values_difference(reference.logs[i], as_logged(ours.logs[i])))
      return {"log " + std::to_string(i) + ": " + *d};
  }
  tally.logs += ours.logs.size();
  if (reference.outcome != ours.outcome)
    return {std::string("the reference ") + outcome_text(reference.outcome) +
            (reference.detail.empty() ? "" : " (" + reference.detail + ")") + ", the engine " +
            outcome_text(ours.outcome) + (ours.detail.empty() ? "" : " (" + ours.detail + ")")};
  // Two traps agree whatever their detail texts say, and there are no results to compare.
  if (ours.outcome == Outcome::Trapped) {
    ++tally.calls_trapped;
    return {};
  }
  if (auto d = values_difference(reference.results, ours.results)) return {"result " + *d};
  return {};
}

bool is_implementation_limit(const EngineFailure& failure) {
  // This relies on the wording of the failure text: rewording that phrase would turn these skips
  // into reported mismatches.
  return failure.text.find("implementation limit") != std::string::npos;
}

}  // namespace

std::optional<std::string> compare_runs(const ReferenceRun& reference, const EngineRun& ours, Tally& tally) {
  // A failure while instantiating is kept for later, because the reference can trap there too and
  // the two can then be compared. A failure at another stage ends the comparison here, before the
  // run is counted.
  if (ours.failure && ours.failure->stage != "instantiate") {
    if (ours.failure->stage == "link") {
      ++tally.skipped_runs["imports other than fuzzing-support"];
      return std::nullopt;
    }
    if (is_implementation_limit(*ours.failure)) {
      ++tally.skipped_runs["engine implementation limit"];
      return std::nullopt;
    }
    return "the engine refused the module (" + ours.failure->stage + "): " + ours.failure->text;
  }
  ++tally.runs;
  if (!reference.instantiated || ours.failure) {
    // Failing on both sides counts as agreement, and the reasons are not compared. Past this block
    // both sides have calls to walk.
    if (!reference.instantiated && ours.failure) return std::nullopt;
    return ours.failure ? "the engine failed to instantiate the module: " + ours.failure->text
                        : std::string("the reference's instantiation trapped, the engine's did not");
  }
  if (reference.calls.size() != ours.calls.size())
    return "the reference called " + std::to_string(reference.calls.size()) + " exports, the engine " +
           std::to_string(ours.calls.size());
  for (std::size_t i = 0; i < ours.calls.size(); ++i) {
    const ReferenceCall& expected = reference.calls[i];
    const EngineCall& got = ours.calls[i];
    if (expected.name != got.name)
      return "call " + std::to_string(i) + " is of " + got.name + ", the reference's of " + expected.name;
    const CallVerdict verdict = compare_call(expected, got, tally);
    if (verdict.mismatch)
      return "export " + got.name + " (call " + std::to_string(i) + "): " + *verdict.mismatch;
    if (verdict.skip) {
      // Later calls would run on state that already differs, so they are counted and dropped: a
      // skip at index 1 of 5 calls leaves 5 - 1 - 1 = 3.
      ++tally.skipped_calls[*verdict.skip];
      const std::size_t rest = ours.calls.size() - i - 1;
      if (rest > 0) tally.skipped_calls["later calls after a skipped one"] += rest;
      return std::nullopt;
    }
    // Counts matching calls, trapped ones included, so calls_trapped is a part of this number and
    // not an addition to it.
    ++tally.calls;
  }
  return std::nullopt;
}

}  // namespace kex::engine::diff_fuzz
