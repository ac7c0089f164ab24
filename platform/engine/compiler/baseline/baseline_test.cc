// The single-pass tier on the paths the core test suite barely reaches
// (testdata/baseline_stress.wat), against the LLVM tier: every call gives the
// same results, or the same trap, on both.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/compiler/precompile.h"
#include "platform/engine/engine.h"

namespace kex::engine {
namespace {

// Calls the same exported functions in two copies of one module, each compiled by a different
// tier, and compares the outcomes as text. A Side loads, compiles and instantiates the module on
// construction, then turns each call into its result bits or its trap message. The test first runs
// a table of calls on both sides, then checks on the single-pass side alone that different call
// routes agree and that certain calls give known outcomes. The small helpers here convert between
// host numbers and raw values.
RawValue i32(std::int32_t v) { return RawValue::from_i32(v); }
RawValue i64(std::int64_t v) { return RawValue::from_i64(v); }
RawValue f32(float v) { return RawValue::from_f32(v); }
RawValue f64(double v) { return RawValue::from_f64(v); }
// Reinterprets the stored bits without converting the number, so NaN payloads and the sign of zero
// survive.
double as_double(const RawValue& v) { return std::bit_cast<double>(v.f64_bits()); }
float as_float(const RawValue& v) { return std::bit_cast<float>(v.f32_bits()); }

using V = ValueType;
using internal::precompile_with_tier;
using internal::Tier;
// Ten integer and ten float parameters, more of each than the x86-64 System V convention passes in
// registers (six and eight), so some have to go on the stack. The three results exercise the
// return through memory.
const FuncType kManyType = {{V::I32, V::I64, V::F32, V::F64, V::I32, V::I64, V::F32, V::F64, V::I32, V::I64,
                             V::F32, V::F64, V::I32, V::I64, V::F32, V::F64, V::I32, V::I64, V::F32, V::F64},
                            {V::I64, V::F64, V::I32}};

// The fixture's $many, written again on the host side.
Result<void, std::string> host_many(Store&, std::span<const RawValue> args, std::span<RawValue> results) {
  std::int64_t weighted = 0;
  double floats = 0;
  std::uint32_t bits = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // Weights run from 1 to 20, so two swapped arguments of different value change the sum.
    const auto weight = static_cast<std::int64_t>(k + 1);
    switch (kManyType.params[k]) {
      case V::I32:
        weighted += weight * args[k].i32();
        bits ^= static_cast<std::uint32_t>(args[k].i32());
        break;
      case V::I64:
        weighted += weight * args[k].i64();
        // Keeps only the low 32 bits of the 64-bit argument for the exclusive or.
        bits ^= static_cast<std::uint32_t>(args[k].i64());
        break;
      case V::F32:
        // Widens to double before multiplying. The products are added in parameter order, and
        // floating-point sums depend on order, so reordering could change the bits the test
        // compares.
        floats += static_cast<double>(weight) * static_cast<double>(as_float(args[k]));
        break;
      case V::F64:
        floats += static_cast<double>(weight) * as_double(args[k]);
        break;
    }
  }
  results[0] = i64(weighted);
  results[1] = f64(floats);
  results[2] = i32(static_cast<std::int32_t>(bits));
  return {};
}

// Two instances of the fixture, every function compiled by `tier` (at
// Speed the tier rule would give its loop-free functions to the single-pass
// tier too, and the comparison would compare it with itself): `provider` with host functions for both
// imports, `user` importing the provider's own "many" as "peer".
class Side {
 public:
  explicit Side(Tier tier) : engine_(make_engine()), store_(engine_, nullptr) {
    // The path is relative, so the test has to run from the directory that holds testdata.
    std::ifstream in("testdata/baseline_stress.wasm", std::ios::binary);
    const std::vector<std::uint8_t> wasm(std::istreambuf_iterator<char>(in), {});
    // The tier is fixed here, when the artifact is made; both instances then come from the one
    // module loaded from it.
    auto artifact = precompile_with_tier(engine_, wasm, tier);
    if (!artifact) ADD_FAILURE() << artifact.error().display();
    Module module = *engine_.deserialize(*artifact);
    Linker first(engine_);
    EXPECT_TRUE(first.define_host("env", "host_many", kManyType, host_many).has_value());
    EXPECT_TRUE(first.define_host("peer", "many", kManyType, host_many).has_value());
    // The provider must exist before the second linker can offer its exports under "peer".
    provider_ = *(*first.instantiate_pre(module)).instantiate(store_);
    Linker second(engine_);
    EXPECT_TRUE(second.define_host("env", "host_many", kManyType, host_many).has_value());
    EXPECT_TRUE(second.define_instance("peer", *provider_).has_value());
    user_ = *(*second.instantiate_pre(module)).instantiate(store_);
  }

  // The results' bits, or the trap's text.
  std::string call(const char* name, const std::vector<RawValue>& args) {
    // The result buffer is sized from the function's own type, so one method serves any number of
    // results.
    Func f = *user_->get_func(name);
    std::vector<RawValue> results(f.type().results.size());
    auto r = f.call(store_, args, results);
    if (!r) return "trap: " + r.error().message;
    std::string out;
    // Bits are printed in decimal, each followed by a space, so a single zero reads "0 ".
    // Comparing bits lets equal NaNs match and tells -0 from 0, which comparing floats would not
    // do.
    for (const RawValue& v : results) out += std::to_string(v.bits) + " ";
    return out;
  }

 private:
  static Engine make_engine() {
    Config config;
    // NaN bits may otherwise differ between the tiers, and the comparison is by bits.
    config.nan_canonicalization = true;
    config.features.multi_value = true;
    return *Engine::create(config);
  }
  // Declared first because the store is built from it; members are destroyed in reverse, so the
  // instances and the store go before the engine.
  Engine engine_;
  Store store_;
  std::optional<Instance> provider_, user_;
};

TEST(Baseline, AgreesWithTheOptimisingTierOnItsHardPaths) {
  std::vector<RawValue> many_args;
  for (std::size_t k = 0; k < kManyType.params.size(); ++k) {
    // Gives each position its own value, from 17 at k = 0 to 19000074 at k = 19, which still fits
    // 32 bits.
    const auto x = static_cast<std::int32_t>(k * 1000003 + 17);
    switch (kManyType.params[k]) {
      case V::I32:
        many_args.push_back(i32(-x));
        break;
      case V::I64:
        // The shift pushes the value past 32 bits, so an argument cut to its lower half would
        // show.
        many_args.push_back(i64(std::int64_t{x} << 20));
        break;
      case V::F32:
        many_args.push_back(f32(static_cast<float>(x) * 0.5f));
        break;
      case V::F64:
        many_args.push_back(f64(static_cast<double>(x) / 3));
        break;
    }
  }
  struct Call {
    const char* name;
    std::vector<RawValue> args;
  };
  const std::vector<Call> calls = {
      {"many", many_args},
      {"call_many", {i32(3)}},
      {"call_many", {i32(-100000)}},
      {"call_host_many", {i32(5)}},
      {"call_peer_many", {i32(7)}},
      {"call_many_indirect", {i32(9), i32(0)}},
      {"call_many_indirect", {i32(9), i32(1)}},
      {"call_many_indirect", {i32(9), i32(2)}},
      {"live_across_call", {i32(11)}},
      {"shuffle_call", {i32(3), i32(-7)}},
      {"shuffle_float_call", {f64(1.25)}},
      {"swap_call", {i32(100), i32(7)}},
      {"leaf_params", {i32(20), i32(-1), i32(2), i32(-3), i32(4), i32(-5), i32(6), i32(-7)}},
      {"call_leaf", {i32(0x1234567)}},
      {"pressure", {i32(3), i32(-7)}},
      {"pressure", {i32(0x12345), i32(99)}},
      {"float_pressure", {f64(1.5), f64(-0.25)}},
      {"float_loop_calls", {i32(5), f64(1.75)}},
      {"many_locals", {i32(5)}},
      {"many_locals", {i32(0)}},
      {"deep_local_refs", {i32(10)}},
      {"block_params", {i32(6), i32(4)}},
      {"block_params", {i32(0), i32(5)}},
      {"block_params", {i32(-3), i32(2)}},
      {"block_params", {i32(8), i32(7)}},
      {"loop_params", {i32(10)}},
      {"arith", {i32(-17), i32(5), i64(1234567)}},
      {"arith", {i32(1 << 30), i32(33), i64(-5)}},
      {"arith", {i32(INT32_MIN), i32(3), i64(-5)}},
      {"arith", {i32(5), i32(0), i64(1)}},
      {"folded_loads", {i32(64), i32(12345)}},
      {"folded_loads", {i32(0), i32(7)}},
      {"folded_loads", {i32(200), i32(-9)}},
  };
  // Both sides live through the whole table and receive the calls in the same order, so any state
  // an earlier call leaves behind develops alike on both.
  Side baseline(Tier::Baseline);
  Side optimised(Tier::Optimized);
  for (const Call& c : calls) {
    EXPECT_EQ(baseline.call(c.name, c.args), optimised.call(c.name, c.args)) << c.name;
  }
  // The same computation through a direct call, the host and another
  // instance, on the single-pass tier alone.
  for (std::int32_t x : {1, -40, 123456}) {
    const std::string direct = baseline.call("call_many", {i32(x)});
    EXPECT_EQ(baseline.call("call_host_many", {i32(x)}), direct);
    EXPECT_EQ(baseline.call("call_peer_many", {i32(x)}), direct);
    EXPECT_EQ(baseline.call("call_many_indirect", {i32(x), i32(1)}), direct);
  }
  // Agreement alone would also hold if both tiers were wrong in the same way, so these checks name
  // the expected outcome outright.
  EXPECT_EQ(baseline.call("many_locals", {i32(0)}), "0 ");
  EXPECT_EQ(baseline.call("call_many_indirect", {i32(1), i32(2)}), "trap: undefined element");
  EXPECT_EQ(baseline.call("arith", {i32(INT32_MIN), i32(3), i64(-5)}), "trap: integer overflow");
  EXPECT_EQ(baseline.call("arith", {i32(5), i32(0), i64(1)}), "trap: integer divide by zero");
  EXPECT_EQ(baseline.call("folded_loads", {i32(200), i32(-9)}), "trap: out of bounds memory access");
}

}  // namespace
}  // namespace kex::engine
