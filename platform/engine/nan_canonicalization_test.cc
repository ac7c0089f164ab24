// NaN bits where guest code can see them (testdata/nan_observers.wat): with
// canonicalisation every NaN an operation makes is the canonical one when
// it reaches a store, a reinterpretation, a sign operation, a global, a
// call, a result; bits that were loaded or passed in go through untouched,
// also where they merge with computed ones. Without it the same places see
// the computed NaN made quiet.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/engine/compiler/precompile.h"
#include "platform/engine/engine.h"

namespace kex::engine {
namespace {

// Bit 51, the quiet bit, is clear, which makes this NaN signalling. Setting it and keeping the
// rest gives kQuieted64: 0x7FF4... becomes 0x7FFC..., with the low 1 preserved.
constexpr std::uint64_t kSignalling64 = 0x7FF4000000000001;  // payload 1 and 0x4000...
constexpr std::uint64_t kCanonical64 = 0x7FF8000000000000;
constexpr std::uint64_t kQuieted64 = 0x7FFC000000000001;
// Quieting sets bit 22 and gives 0xFFE00001. Clearing the sign of that is the 0x7FE00001 that
// abs_of_raw expects without canonicalisation.
constexpr std::uint32_t kNegativeSignalling32 = 0xFFA00001;

// One call of the export `name`. Both tiers must give the same bits, so the expectations differ
// only by the canonicalisation setting.
struct Case {
  const char* name;
  std::vector<RawValue> args;
  std::vector<std::uint64_t> canonicalized, quieted;  // the results' bits
};

// Takes the pattern as an integer, since passing it through a double could quiet a signalling NaN
// before the guest sees it.
RawValue bits(std::uint64_t b) { return RawValue{b}; }
RawValue i32(std::int32_t v) { return RawValue::from_i32(v); }

// Equal columns mean that no computed NaN shows in the result; negation, for one, only flips the
// sign bit. In copysign_from_raw the NaN shows by its sign alone: 1.0 (0x3F800000) when canonical,
// -1.0 (0xBF800000) when its sign survives. In promoted the f32 mantissa 0x200001 moves up 29 bits
// and gains the quiet bit, which gives 0x7FFC000020000000.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"through_locals_and_loop", {bits(kSignalling64), i32(3)}, {kCanonical64}, {kQuieted64}},
      {"loop_from_param", {bits(kSignalling64), i32(0)}, {kSignalling64}, {kSignalling64}},
      {"loop_from_param", {bits(kSignalling64), i32(2)}, {kCanonical64}, {kQuieted64}},
      {"local_loaded_or_computed", {bits(kSignalling64), i32(1)}, {kSignalling64}, {kSignalling64}},
      {"local_loaded_or_computed", {bits(kSignalling64), i32(0)}, {kCanonical64}, {kQuieted64}},
      {"copied_local_stored", {bits(kSignalling64), i32(0)}, {kCanonical64}, {kQuieted64}},
      {"copied_local_stored", {bits(kSignalling64), i32(1)}, {kSignalling64}, {kSignalling64}},
      {"mixed_select_stored", {bits(kSignalling64), i32(1)}, {kSignalling64}, {kSignalling64}},
      {"mixed_select_stored", {bits(kSignalling64), i32(0)}, {kCanonical64}, {kQuieted64}},
      {"mixed_block_negated", {bits(kSignalling64), i32(1)}, {0xFFF4000000000001}, {0xFFF4000000000001}},
      {"mixed_block_negated", {bits(kSignalling64), i32(0)}, {0xFFF8000000000000}, {0xFFFC000000000001}},
      {"abs_of_raw", {bits(kNegativeSignalling32)}, {0x7FC00000}, {0x7FE00001}},
      {"copysign_from_raw", {bits(kNegativeSignalling32)}, {0x3F800000}, {0xBF800000}},
      {"neg_of_param", {bits(kSignalling64)}, {0xFFF4000000000001}, {0xFFF4000000000001}},
      {"call_argument", {bits(0xFFF4000000000001)}, {kCanonical64}, {0xFFFC000000000001}},
      {"global_set", {bits(kSignalling64)}, {kCanonical64}, {kQuieted64}},
      {"promoted", {bits(0x7FA00001)}, {kCanonical64}, {0x7FFC000020000000}},
      {"constant_passes", {}, {0x7FA00001}, {0x7FA00001}},
      {"two_results", {bits(kSignalling64)}, {kCanonical64, kSignalling64}, {kQuieted64, kSignalling64}},
      {"two_results_called", {bits(kSignalling64)}, {kCanonical64}, {kQuieted64}},
      {"comparison_only", {bits(kSignalling64)}, {1}, {1}},
  };
  return table;
}

// A missing export gives an empty vector. Every case expects at least one result, so the caller's
// comparison then fails and names the case.
std::vector<std::uint64_t> run(Store& store, const Instance& instance, const Case& c) {
  auto func = instance.get_func(c.name);
  if (!func) return {};
  std::vector<RawValue> results(func->type().results.size());
  auto r = func->call(store, c.args, results);
  // An ASSERT macro cannot be used in a function that returns a value, so a trap is recorded here
  // and the run goes on.
  EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
  std::vector<std::uint64_t> out;
  for (std::size_t k = 0; k < results.size(); ++k) {
    // i32 and f32 results compare by their low half.
    const bool narrow =
        func->type().results[k] == ValueType::I32 || func->type().results[k] == ValueType::F32;
    out.push_back(narrow ? results[k].bits & 0xFFFFFFFF : results[k].bits);
  }
  return out;
}

TEST(NanCanonicalization, ExactlyWhereTheBitsAreSeen) {
  std::ifstream in("testdata/nan_observers.wasm", std::ios::binary);
  // The path is relative to the working directory. A file that cannot be opened reads as empty,
  // which the next line turns into a failure.
  const std::vector<std::uint8_t> wasm(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(wasm.empty());
  // Each pairing of setting and tier gets its own engine, artifact and store, because the setting
  // is part of the configuration the engine is created with.
  for (const bool canonicalize : {true, false}) {
    for (const internal::Tier tier : {internal::Tier::Baseline, internal::Tier::Optimized}) {
      Config config;
      config.nan_canonicalization = canonicalize;
      // two_results returns two values, which WebAssembly allows only with the multi-value
      // feature.
      config.features.multi_value = true;
      Engine engine = *Engine::create(config);
      auto artifact = internal::precompile_with_tier(engine, wasm, tier);
      ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
      Module module = *engine.deserialize(*artifact);
      Store store(engine, nullptr);
      Instance instance = *(*Linker(engine).instantiate_pre(module)).instantiate(store);
      // All cases share one instance and run in table order, so state that one export leaves in it
      // is there for the next.
      for (const Case& c : cases()) {
        EXPECT_EQ(run(store, instance, c), canonicalize ? c.canonicalized : c.quieted)
            << c.name << (canonicalize ? " canonicalising" : " quieting") << " in tier "
            << static_cast<int>(tier);
      }
    }
  }
}

}  // namespace
}  // namespace kex::engine
