#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/engine/compiler/codegen.h"
#include "platform/engine/compiler/tier_rule.h"
#include "platform/engine/internal/validator.h"
#include "platform/engine/testing/module_bytes.h"

namespace kex::engine::internal {
namespace {

using testing::Bytes;

// A module of one exported-less function (param i32 or i64) -> same, with
// `body` as its code.
Bytes one_function(std::uint8_t type, const Bytes& body) {
  Bytes wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  testing::section(wasm, 1, {1, 0x60, 1, type, 1, type});
  testing::section(wasm, 3, {1, 0});
  Bytes code = {1};
  Bytes function = {0};  // no locals
  function.insert(function.end(), body.begin(), body.end());
  testing::leb(code, function.size());
  code.insert(code.end(), function.begin(), function.end());
  testing::section(wasm, 10, code);
  return wasm;
}

std::vector<std::uint8_t> function_code(const Bytes& wasm) {
  Config config;
  Module module = *read_module(wasm, config.features);
  CompiledCode code = *generate_code(module, config, CodeOptions{Tier::Optimized});
  const std::uint32_t begin = code.function_offsets[0];
  std::uint32_t end = static_cast<std::uint32_t>(code.image.size());
  for (std::uint32_t o : code.stub_offsets) end = o > begin ? std::min(end, o) : end;
  for (std::uint32_t o : code.trampoline_offsets) end = o > begin ? std::min(end, o) : end;
  return {code.image.begin() + begin, code.image.begin() + end};
}

bool contains(const std::vector<std::uint8_t>& code, const std::vector<std::uint8_t>& bytes) {
  return std::search(code.begin(), code.end(), bytes.begin(), bytes.end()) != code.end();
}

// Whether `code` holds a rotate of a register by `count` to the left: rol
// (C1 /0 ib) by `count` or ror (C1 /1 ib) by `bits - count`, register form,
// with REX.W for 64 bits. A shift (C1 /4, C1 /5) or a ModRM byte C1 of some
// other instruction does not match.
bool has_rotate_left(const std::vector<std::uint8_t>& code, unsigned bits, unsigned count) {
  for (std::size_t i = 1; i + 2 < code.size(); ++i) {
    if (code[i] != 0xC1) continue;
    const bool wide = (code[i - 1] & 0xF8) == 0x48;  // REX with W
    if (wide != (bits == 64)) continue;
    const std::uint8_t modrm = code[i + 1];
    if (modrm >> 6 != 3) continue;  // a register operand
    const unsigned reg = (modrm >> 3) & 7;
    if ((reg == 0 && code[i + 2] == count) || (reg == 1 && code[i + 2] == bits - count)) return true;
  }
  return false;
}

// Rotates by a constant are rol (C1 /0 ib), never shld (0F A4): the code is
// tuned for a current generic processor, where shld is twice as slow.
TEST(ModuleCompiler, RotatesByAConstantStayRotates) {
  for (const std::uint8_t type : {std::uint8_t{0x7F}, std::uint8_t{0x7E}}) {
    const std::uint8_t constant = type == 0x7F ? 0x41 : 0x42;  // i32.const, i64.const
    const std::uint8_t rotl = type == 0x7F ? 0x77 : 0x89;
    const unsigned bits = type == 0x7F ? 32 : 64;
    const auto code = function_code(one_function(type, {0x20, 0, constant, 7, rotl, 0x0B}));
    EXPECT_FALSE(contains(code, {0x0F, 0xA4})) << "shld for type " << int(type);
    EXPECT_TRUE(has_rotate_left(code, bits, 7)) << "no rol for type " << int(type);
  }
}

TEST(TierRule, OptimisesWhatRunsLongAndFits) {
  struct Row {
    FunctionShape shape;
    OptLevel level;
    std::optional<Tier> forced;
    Tier expected;
  };
  const FunctionShape loop{1000, 10, true, 50, 3, 0};
  // Loops that call: only a small body dense enough around its calls.
  const FunctionShape calling_loop{kCallingLoopBytes + 1, 10, true, 50, 3, 1, 100};
  const FunctionShape calling_driver{kCallingLoopBytes, 10, true, 50, 3, 2, 2 * kLoopInstructionsPerCall};
  const FunctionShape calling_sparse{kCallingLoopBytes, 10, true, 50, 3, 2, 2 * kLoopInstructionsPerCall - 1};
  const FunctionShape straight{1000, 10, false, 50, 0, 0};
  const FunctionShape unrolled{3000, 10, false, kHeavyArithmetic, 0, 0};
  const FunctionShape calling_unrolled{3000, 10, false, kHeavyArithmetic, 1, 0};
  const FunctionShape big_loop{kOptimizedBodyBytes + 1, 10, true, 5000, 0, 0};
  const FunctionShape many_locals{1000, kOptimizedLocals + 1, true, 50, 0, 0};
  const FunctionShape huge{kHugeBodyBytes + 1, 10, true, 90000, 0, 0};
  const Row rows[] = {
      {loop, OptLevel::Speed, std::nullopt, Tier::Optimized},
      {loop, OptLevel::SpeedAndSize, std::nullopt, Tier::Optimized},
      {loop, OptLevel::None, std::nullopt, Tier::Baseline},
      {calling_loop, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {calling_driver, OptLevel::Speed, std::nullopt, Tier::Optimized},
      {calling_sparse, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {straight, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {unrolled, OptLevel::Speed, std::nullopt, Tier::Optimized},
      {calling_unrolled, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {big_loop, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {many_locals, OptLevel::Speed, std::nullopt, Tier::Baseline},
      {straight, OptLevel::Speed, Tier::Optimized, Tier::Optimized},
      {loop, OptLevel::Speed, Tier::Baseline, Tier::Baseline},
      {huge, OptLevel::Speed, Tier::Optimized, Tier::Baseline},
  };
  for (const Row& row : rows)
    EXPECT_EQ(choose_tier(row.shape, row.level, row.forced), row.expected)
        << row.shape.body_bytes << " bytes, " << row.shape.locals << " locals, loop " << row.shape.has_loop
        << ", " << row.shape.arithmetic << " numeric, " << row.shape.calls << " calls, "
        << row.shape.calls_in_loops << " in loops, " << row.shape.loop_instructions
        << " instructions in loops";
}

// The shape comes from the instructions, not from bytes that happen to look
// like a loop (0x03 as an immediate) or a call (0x10); a call counts as in a
// loop only while one is open, however the constructs nest.
TEST(TierRule, ReadsTheShapeFromTheInstructions) {
  Config config;
  const Bytes with_loop = one_function(0x7F, {0x03, 0x40, 0x0B, 0x20, 0, 0x0B});
  const Bytes constant_three = one_function(0x7F, {0x41, 0x03, 0x41, 0x10, 0x1A, 0x1A, 0x20, 0, 0x0B});
  // block { loop { block { if { call 0 } } } } call 0; call 0
  const Bytes calls =
      one_function(0x7F, {0x02, 0x40, 0x03, 0x40, 0x02, 0x40, 0x20, 0, 0x04, 0x40, 0x20, 0, 0x10,
                          0,    0x1A, 0x0B, 0x0B, 0x0B, 0x0B, 0x20, 0, 0x10, 0,    0x10, 0, 0x0B});
  const FunctionShape a = *function_shape(*read_module(with_loop, config.features), 0, config.features);
  const FunctionShape b = *function_shape(*read_module(constant_three, config.features), 0, config.features);
  const FunctionShape c = *function_shape(*read_module(calls, config.features), 0, config.features);
  EXPECT_TRUE(a.has_loop);
  EXPECT_FALSE(b.has_loop);
  EXPECT_EQ(a.locals, 1u);
  EXPECT_EQ(b.arithmetic, 0u);
  EXPECT_EQ(b.calls, 0u);
  EXPECT_EQ(c.calls, 3u);
  EXPECT_EQ(c.calls_in_loops, 1u);
  EXPECT_EQ(c.loop_instructions, 9u);  // from the loop to the end of its inner block
  const CompiledCode code = *generate_code(*read_module(with_loop, config.features), config);
  EXPECT_EQ(code.function_tiers, std::vector<Tier>{Tier::Optimized});
}

}  // namespace
}  // namespace kex::engine::internal
