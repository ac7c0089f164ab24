// The differential fuzz harness's own parts: reading binaryen's output, the
// text rewrites, and the comparison. A harness that reads a value wrongly or
// lets a difference through passes every seed and guards nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/fuzz/binaryen.h"
#include "platform/engine/fuzz/compare.h"

namespace kex::engine::diff_fuzz {
namespace {

// Expected values are raw bit patterns because the comparison is bit for bit. A NaN's printed
// payload goes into the fraction bits under an all-ones exponent: for an f32, "-nan:0x1" is sign
// 1, exponent 0xFF and fraction 1, so 0xFF800001.
TEST(DiffFuzzReference, ReadsEveryFormOfPrintedValue) {
  struct Case {
    ValueType type;
    const char* text;
    // 32-bit types sit zero-extended in the low half: i32 -5 is 0xFFFFFFFB, not
    // 0xFFFFFFFFFFFFFFFB.
    std::uint64_t bits;
  };
  const Case cases[] = {
      {ValueType::I32, "-5", 0xFFFFFFFB},
      {ValueType::I64, "-9223372036854775808", 0x8000000000000000},
      {ValueType::F32, "nan:0x400000", 0x7FC00000},
      {ValueType::F32, "-nan:0x1", 0xFF800001},
      {ValueType::F64, "nan:0x8000000000000", 0x7FF8000000000000},
      {ValueType::F64, "-nan:0xc000020000000", 0xFFFC000020000000},
      {ValueType::F32, "-inf", 0xFF800000},
      {ValueType::F64, "-0", 0x8000000000000000},
      // An f32 is printed as the shortest double of the same value.
      {ValueType::F32, "0.10000000149011612", 0x3DCCCCCD},
      {ValueType::F32, "3402823466385288598117041e14", 0x7F7FFFFF},
      {ValueType::F32, "1.5000059281518572e-40", 0x0001A224},
      {ValueType::F64, "1.e+300", 0x7E37E43C8800759C},
      {ValueType::F64, "5e-324", 1},
  };
  for (const Case& c : cases) {
    auto bits = parse_reference_value(c.type, c.text);
    ASSERT_TRUE(bits) << c.text << ": " << bits.error();
    EXPECT_EQ(*bits, c.bits) << c.text;
  }
  // Text the type cannot hold exactly must fail rather than be rounded or wrapped. 2147483648 is
  // one past the largest i32, and 0.1 is not the value of any f32 (the nearest prints as
  // 0.10000000149011612). Payload 0x800000 needs a 24th bit where an f32 fraction has 23, and
  // payload 0 would be the pattern of an infinity.
  const std::pair<ValueType, const char*> rejected[] = {
      {ValueType::I32, "2147483648"}, {ValueType::I32, "1.5"},
      {ValueType::F32, "0.1"},        {ValueType::F32, "nan:0x800000"},
      {ValueType::F32, "nan:0x0"},    {ValueType::F64, "(1, 2)"},
      {ValueType::I64, ""},
  };
  for (const auto& [type, text] : rejected) EXPECT_FALSE(parse_reference_value(type, text)) << text;
}

TEST(DiffFuzzReference, ReadsCallsLogsResultsTrapsAndLimits) {
  const char* output =
      "[fuzz-exec] calling hashMemory\n"
      "[fuzz-exec] note result: hashMemory => -763368381\n"
      "[fuzz-exec] calling multi\n"
      "[LoggingExternalInterface logging -2 -1]\n"
      "[LoggingExternalInterface logging nan:0x400000]\n"
      "[fuzz-exec] note result: multi => (1, 2.5, -9223372036854775808)\n"
      "[fuzz-exec] calling none\n"
      "[fuzz-exec] calling trapping\n"
      "[trap i32.truncUFloat overflow]\n"
      "[fuzz-exec] calling deep\n"
      "[trap stack limit]\n"
      "[fuzz-exec] calling big\n"
      "[host limit allocation failure]\n";
  auto run = parse_reference_output(output);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->instantiated);
  // Fatal on a mismatch, since the checks below index up to calls[5].
  ASSERT_EQ(run->calls.size(), 6u);
  EXPECT_EQ(run->calls[0].results, std::vector<std::string>{"-763368381"});
  const ReferenceCall& multi = run->calls[1];
  EXPECT_EQ(multi.name, "multi");
  // One logging line is one entry, whose values stay separate strings. They are untyped here, so
  // the two halves of a logged i64 look the same as two values.
  EXPECT_EQ(multi.logs, (std::vector<std::vector<std::string>>{{"-2", "-1"}, {"nan:0x400000"}}));
  EXPECT_EQ(multi.results, (std::vector<std::string>{"1", "2.5", "-9223372036854775808"}));
  // No result line follows this call; the start of the next one is what shows that it returned,
  // with nothing.
  EXPECT_EQ(run->calls[2].outcome, Outcome::Returned);
  EXPECT_TRUE(run->calls[2].results.empty());
  EXPECT_EQ(run->calls[3].outcome, Outcome::Trapped);
  EXPECT_EQ(run->calls[3].detail, "i32.truncUFloat overflow");
  // Binaryen prints its depth limit in the form of a trap, yet it must not be read as Trapped: the
  // engine's limit differs, so the two sides need not agree there.
  EXPECT_EQ(run->calls[4].outcome, Outcome::DepthLimit);
  EXPECT_EQ(run->calls[5].outcome, Outcome::HostLimit);

  // A trap before the first call means that instantiation failed. That is a valid outcome to
  // compare, so parsing succeeds.
  auto uninstantiable = parse_reference_output("[trap out of bounds segment]\n");
  ASSERT_TRUE(uninstantiable);
  EXPECT_FALSE(uninstantiable->instantiated);
  // A line the parser does not know, or a result named for a call other than the open one, is an
  // error; passing over it could hide a difference.
  EXPECT_FALSE(parse_reference_output("[fuzz-exec] calling f\n[exception thrown: tag]\n"));
  EXPECT_FALSE(parse_reference_output("[fuzz-exec] calling f\n[fuzz-exec] note result: g => 1\n"));
}

TEST(DiffFuzzReference, RewritesOnlyPassiveSegmentsAndPayloadKeepingOperations) {
  // Only a segment without an offset gets one, whether it is named by an index comment or by $d.
  // The segment at 8 keeps its place, and the parenthesis that closes the module stays last.
  EXPECT_EQ(activate_passive_segments("  (data (;2;) \"ab\")\n  (data (;0;) (i32.const 8) \"c\")\n"
                                      "  (data $d \"\")\n  (data (;5;) \"e\"))"),
            "  (data (;2;) (i32.const 0) \"ab\")\n  (data (;0;) (i32.const 8) \"c\")\n"
            "  (data $d (i32.const 0) \"\")\n  (data (;5;) (i32.const 0) \"e\"))");
  // Adding -0 keeps every number as it is, -0 included, where adding +0 would turn -0 into +0; so
  // only NaNs can change. The constant and the integer conversion, which cannot produce a NaN,
  // stay untouched. A closing parenthesis has to move behind the inserted add, or the add would
  // fall outside the function.
  EXPECT_EQ(canonicalise_reference_nans("    f32.sqrt\n    f32.const nan\n    f64.promote_f32)\n"
                                        "    f32.convert_i32_s\n      f64.nearest"),
            "    f32.sqrt\n    f32.const -0x0p+0\n    f32.add\n    f32.const nan\n"
            "    f64.promote_f32\n    f64.const -0x0p+0\n    f64.add)\n    f32.convert_i32_s\n"
            "      f64.nearest\n      f64.const -0x0p+0\n      f64.add");
}

// The cast through uint32_t keeps a negative value from being sign-extended into the upper half of
// the bits.
TypedValue i32(std::int32_t v) { return {ValueType::I32, static_cast<std::uint32_t>(v)}; }

ReferenceCall reference_call(std::string name, std::vector<std::vector<std::string>> logs, Outcome outcome,
                             std::vector<std::string> results) {
  return ReferenceCall{std::move(name), std::move(logs), outcome, std::move(results), {}};
}

EngineCall engine_call(std::string name, std::vector<std::vector<TypedValue>> logs, Outcome outcome,
                       std::vector<TypedValue> results) {
  return EngineCall{std::move(name), std::move(logs), outcome, std::move(results), {}};
}

TEST(DiffFuzzCompare, FindsEachKindOfDifferenceAndSkipsOnlyDifferingLimits) {
  // The reference: a logging call, a NaN result, a trap, then one more call.
  const ReferenceRun reference{true,
                               {reference_call("log", {{"-2", "-1"}, {"7"}}, Outcome::Returned, {}),
                                reference_call("nan", {}, Outcome::Returned, {"nan:0x400000"}),
                                reference_call("trap", {}, Outcome::Trapped, {}),
                                reference_call("last", {}, Outcome::Returned, {"1"})}};
  // Builds a new run on each call, so a change made for one case cannot leak into the next. The
  // i64 logged here matches the reference's "-2", "-1": low half 0xFFFFFFFE first, then high half
  // 0xFFFFFFFF.
  auto agreeing = [] {
    return EngineRun{
        std::nullopt,
        {engine_call("log", {{{ValueType::I64, 0xFFFFFFFFFFFFFFFE}}, {i32(7)}}, Outcome::Returned, {}),
         engine_call("nan", {}, Outcome::Returned, {{ValueType::F32, 0x7FC00000}}),
         engine_call("trap", {}, Outcome::Trapped, {}),
         engine_call("last", {}, Outcome::Returned, {i32(1)})}};
  };
  struct Case {
    const char* what;
    void (*change)(EngineRun&);
    bool differs;
  };
  // Each change alters one thing in an agreeing run, so a reported difference can only come from
  // it. The other NaN differs from the reference's in its sign bit alone.
  const Case cases[] = {
      {"the same run", [](EngineRun&) {}, false},
      {"another NaN", [](EngineRun& r) { r.calls[1].results[0].bits = 0xFFC00000; }, true},
      {"a logged value", [](EngineRun& r) { r.calls[0].logs[1][0] = i32(8); }, true},
      {"a missing log", [](EngineRun& r) { r.calls[0].logs.pop_back(); }, true},
      {"no trap", [](EngineRun& r) { r.calls[2].outcome = Outcome::Returned; }, true},
      {"a trap", [](EngineRun& r) { r.calls[3] = engine_call("last", {}, Outcome::Trapped, {}); }, true},
      {"the last result", [](EngineRun& r) { r.calls[3].results[0] = i32(2); }, true},
      {"a call fewer", [](EngineRun& r) { r.calls.pop_back(); }, true},
      {"a refusal", [](EngineRun& r) { r.failure = EngineFailure{"compile", "bad"}; }, true},
      {"a failed instantiation", [](EngineRun& r) { r.failure = EngineFailure{"instantiate", "trap"}; },
       true},
  };
  for (const Case& c : cases) {
    EngineRun ours = agreeing();
    c.change(ours);
    Tally tally;
    EXPECT_EQ(compare_runs(reference, ours, tally).has_value(), c.differs) << c.what;
  }

  Tally tally;
  EXPECT_FALSE(compare_runs(reference, agreeing(), tally));
  EXPECT_EQ(tally.calls, 4u);
  EXPECT_EQ(tally.calls_trapped, 1u);
  // Counts log entries, not printed strings: the i64 that the reference prints as two numbers is
  // one.
  EXPECT_EQ(tally.logs, 2u);

  // The engine's native stack ends a call the reference completed: the rest
  // of the module is skipped and counted, not compared.
  EngineRun exhausted = agreeing();
  exhausted.calls[1] = engine_call("nan", {}, Outcome::DepthLimit, {});
  // A wrong result placed after the exhausted call: if the comparison went on past that call, it
  // would report a mismatch here.
  exhausted.calls[3].results[0] = i32(99);
  Tally skipped;
  EXPECT_FALSE(compare_runs(reference, exhausted, skipped));
  // The four calls are all accounted for: "log" compared, "nan" skipped for the stack, "trap" and
  // "last" skipped as later calls.
  EXPECT_EQ(skipped.calls, 1u);
  EXPECT_EQ(skipped.skipped_calls["engine native stack exhausted"], 1u);
  EXPECT_EQ(skipped.skipped_calls["later calls after a skipped one"], 2u);

  const ReferenceRun uninstantiable{false, {}};
  EngineRun failed;
  failed.failure = EngineFailure{"instantiate", "out of bounds"};
  EXPECT_FALSE(compare_runs(uninstantiable, failed, tally));
  // An engine run without a failure means the module instantiated, which differs from a reference
  // that could not, even though neither side made a call.
  EXPECT_TRUE(compare_runs(uninstantiable, EngineRun{}, tally));
}

}  // namespace
}  // namespace kex::engine::diff_fuzz
