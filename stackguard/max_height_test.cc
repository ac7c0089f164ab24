/*
 * Pins the height analysis down to exact numbers and exact error texts. Most cases build a
 * one-function module from a list of instructions, run max_operand_height on function 0 through
 * height_of, and compare the height or the error. The remaining tests call the stack operations
 * directly or damage a module's sections to reach errors that instruction lists cannot produce.
 * Because the results feed the cost of a function, a changed number here means a changed limit for
 * guest code.
 */
#include "stackguard/max_height.h"

#include <gtest/gtest.h>

#include "stackguard/stack_limiter.h"
#include "stackguard/test_modules.h"

namespace stackguard {
namespace {

using corvex_wasm::BranchTable;
using corvex_wasm::Instruction;
using corvex_wasm::InstructionKind;
using corvex_wasm::ValueType;
using testing::block;
using testing::end;
using testing::op;
using testing::single_function;

Instruction i32_const(std::int32_t v) { return Instruction::i32_const(v); }

// The error is handed back unchanged, so the same helper serves the accepted and the refused
// bodies.
LimiterResult<std::uint32_t> height_of(std::vector<ValueType> results, std::vector<Instruction> code) {
  return max_operand_height(0, single_function({}, std::move(results), {}, std::move(code)));
}

TEST(MaxHeight, FollowsTheLimiterRules) {
  struct Case {
    const char* name;
    std::vector<ValueType> results;
    std::vector<Instruction> code;
    std::uint32_t expected;
  };
  // Heights are those seen before an instruction. For the add they run 2, 3, 4, 3, so the answer
  // is 4, the moment before the add pops. For br_if the block starts at 2, the two constants lead
  // to 4, the branch pops 1 and 1 and pushes 1 back for 3, and the end gives 2 + 1 = 3 before the
  // drop. In the last polymorphic case the add leaves 3, the inner block starts there, and its
  // constant reaches 4.
  const std::vector<Case> cases = {
      // The analysis starts at height 2, not 0.
      {"empty body", {}, {end()}, 2},
      {"add with a result",
       {ValueType::I32},
       {i32_const(1), i32_const(2), op(InstructionKind::I32Add), end()},
       4},
      // else keeps the height the then-arm left: 2, 3 (frame), 3, 3, 4.
      {"else does not reset",
       {ValueType::I32},
       {i32_const(0), block(InstructionKind::If, ValueType::I32), i32_const(1), op(InstructionKind::Else),
        i32_const(2), end(), end()},
       4},
      // br_if pops its arity and the condition, then pushes the arity back.
      {"br_if",
       {},
       {block(InstructionKind::Block, ValueType::I32), i32_const(7), i32_const(1),
        Instruction::with_index(InstructionKind::BrIf, 0), end(), op(InstructionKind::Drop), end()},
       4},
      // select pops 2 then 1: in a polymorphic frame at start + 1 the pop of
      // 2 goes below the start (to 1), the pop of 1 to 0; the inner block
      // then starts at 1 and reaches 4. Popping 1 first would give 6.
      {"select pop order",
       {},
       {block(InstructionKind::Block), op(InstructionKind::Unreachable), i32_const(1),
        op(InstructionKind::Select), block(InstructionKind::Block), i32_const(0), i32_const(0), i32_const(0),
        op(InstructionKind::Drop), op(InstructionKind::Drop), op(InstructionKind::Drop), end(), end(), end()},
       4},
      // br_table leaves its selector on the stack: the block after it starts
      // at 3 and reaches 4.
      {"br_table keeps its selector",
       {},
       {block(InstructionKind::Block), i32_const(0), Instruction::br_table(BranchTable{{0}, 0}),
        block(InstructionKind::Block), i32_const(0), op(InstructionKind::Drop), end(), end(), end()},
       4},
      // After unreachable an add at the frame's start pops nothing and
      // pushes 1; the maximum does not grow while that frame is on top.
      {"polymorphic frame",
       {},
       {block(InstructionKind::Block), op(InstructionKind::Unreachable), op(InstructionKind::I32Add),
        i32_const(0), i32_const(0), op(InstructionKind::Drop), end(), end()},
       2},
      {"frame inside a polymorphic one",
       {},
       {block(InstructionKind::Block), op(InstructionKind::Unreachable), op(InstructionKind::I32Add),
        block(InstructionKind::Block), i32_const(0), op(InstructionKind::Drop), end(), end(), end()},
       4},
      {"measured before each instruction", {}, {i32_const(0), op(InstructionKind::Drop), end()}, 3},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since the cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto height = height_of(c.results, c.code);
    // The value may be read only after this check. The error text is printed, so an unexpected
    // refusal shows its cause.
    ASSERT_TRUE(height.has_value()) << height.error().text;
    EXPECT_EQ(*height, c.expected);
  }
}

TEST(MaxHeight, RefusesMalformedStacks) {
  struct Case {
    const char* name;
    std::vector<Instruction> code;
    std::string_view expected;
  };
  // In the first case depth 1 is the outer block with arity 1 and depth 0 the inner one with arity
  // 0, so the targets disagree. The drop in a fresh block fails although the height is 2, because
  // the block also starts at 2. In the cases without a frame the first end has already closed the
  // function's own frame. Which text follows depends on the operation: end and unreachable report
  // a stack that must be non-empty, while drop and br report an empty control stack.
  const std::vector<Case> cases = {
      {"br_table arities differ",
       {block(InstructionKind::Block, ValueType::I32), block(InstructionKind::Block), i32_const(0),
        i32_const(0), Instruction::br_table(BranchTable{{0}, 1}), end(), end(), end()},
       "Arity of all jump-targets must be equal"},
      {"br_table default beyond the frames",
       {i32_const(0), Instruction::br_table(BranchTable{{0}, 5}), end()},
       "control stack out-of-bounds"},
      {"br beyond the frames",
       {Instruction::with_index(InstructionKind::Br, 1), end()},
       "control stack out-of-bounds"},
      {"pop at a reachable start",
       {block(InstructionKind::Block), op(InstructionKind::Drop), end(), end()},
       "trying to pop more values than pushed"},
      {"end without a frame", {end(), end()}, "stack must be non-empty"},
      {"pop without a frame", {end(), op(InstructionKind::Drop)}, "control stack is empty"},
      {"branch without a frame",
       {end(), Instruction::with_index(InstructionKind::Br, 0)},
       "control stack is empty"},
      {"unreachable without a frame", {end(), op(InstructionKind::Unreachable)}, "stack must be non-empty"},
      {"unknown call_indirect type",
       {i32_const(0), Instruction::call_indirect(3, 0), end()},
       "Type not found"},
      {"call of an undefined function",
       {Instruction::call(9), end()},
       "Function at the specified index is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto height = height_of({}, c.code);
    // A body that is wrongly accepted stops the test here, before the error is read.
    ASSERT_FALSE(height.has_value());
    EXPECT_EQ(height.error().text, c.expected);
  }
}

TEST(MaxHeight, StackOperations) {
  // A new stack has height 2 and no frames, a state the walk reaches only before it opens the
  // function's frame.
  HeightStack stack;
  EXPECT_EQ(stack.height, 2u);
  // A pop of nothing returns before the frame check, while a pop of 1 on the same stack fails for
  // want of a frame.
  EXPECT_EQ(pop_operands(stack, 0).has_value(), true);
  EXPECT_EQ(pop_operands(stack, 1).error().text, "control stack is empty");
  // With the start at 0 and the height at 2, the pop is not at the frame's start, so the
  // comparison 2 < 3 is what refuses it.
  stack.frames.push_back(ControlFrame{0, 0, 0, false});
  EXPECT_EQ(pop_operands(stack, 3).error().text, "stack underflow");
  // The largest u32 value; one more operand no longer fits.
  stack.height = 0xFFFFFFFF;
  EXPECT_EQ(push_operands(stack, 1).error().text, "stack overflow");
}

TEST(MaxHeight, ChecksTheSectionsItNeeds) {
  corvex_wasm::Module m = single_function({}, {}, {}, {end()});
  // The module defines one function, so index 1 is just past the end.
  EXPECT_EQ(max_operand_height(1, m).error().text, "Function is not found in func section");
  corvex_wasm::Module bad_type = m;
  // Type index 4 is beyond the type section. The function entry exists, yet the text is the same
  // as for a missing function.
  std::get<corvex_wasm::FunctionSection>(bad_type.sections[1]).entries[0] = 4;
  EXPECT_EQ(max_operand_height(0, bad_type).error().text, "Function is not found in func section");
  corvex_wasm::Module no_body = m;
  // An emptied code section gives a different error from a removed one, which is covered below.
  std::get<corvex_wasm::CodeSection>(no_body.sections[2]).entries.clear();
  EXPECT_EQ(max_operand_height(0, no_body).error().text, "Function body for the index isn't found");
  // Each pair is a position in the module's section list and the error expected once that section
  // is gone: types are at 0, functions at 1 and code at 2.
  const std::pair<std::size_t, std::string_view> missing[] = {
      {1, "No function section"}, {2, "No code section"}, {0, "No type section"}};
  for (auto [section, text] : missing) {
    // A fresh copy per round keeps the positions valid and makes sure that exactly one section is
    // absent.
    corvex_wasm::Module without = m;
    without.sections.erase(without.sections.begin() + static_cast<std::ptrdiff_t>(section));
    EXPECT_EQ(max_operand_height(0, without).error().text, text);
  }
}

}  // namespace
}  // namespace stackguard
