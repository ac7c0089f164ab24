/*
 * Computes the greatest operand height of a function body by simulating the effect of its
 * instructions on a height counter and a stack of control frames. max_operand_height looks up the
 * sections, opens a frame for the function itself and passes the instructions in order to
 * apply_effect. That uses the pop and push counts of the instruction table, or control_effect for
 * instructions that touch frames or need a signature. Everything ends in the pop, push and mark
 * operations on one HeightStack, and an error from them ends the walk.
 */
#include "stackguard/max_height.h"

#include "stackguard/stack_limiter.h"
#include "wasm/module_editing.h"

namespace stackguard {
namespace {

using corvex_wasm::Instruction;
using corvex_wasm::InstructionEffect;
using corvex_wasm::InstructionKind;
using corvex_wasm::Module;

// What the walk over one body needs besides the stack.
struct BodyContext {
  // Both references point into the module being measured, so it must stay unchanged while the
  // context is in use.
  const Module& module;
  const std::vector<corvex_wasm::FunctionType>& types;
  std::uint32_t result_count;
};

LimiterResult<void> open_frame(HeightStack& stack, const Instruction& instruction) {
  // The condition is popped before start_height is recorded, so it does not count as part of the
  // new frame.
  if (instruction.kind() == InstructionKind::If) KEX_TRY(pop_operands(stack, 1));
  std::uint32_t end_arity = instruction.block_type().is_empty() ? 0 : 1;
  // A branch to a loop goes back to its beginning and carries nothing; a branch to a block or an
  // if goes to its end and carries the result.
  std::uint32_t branch_arity = instruction.kind() == InstructionKind::Loop ? 0 : end_arity;
  stack.frames.push_back(ControlFrame{end_arity, branch_arity, stack.height, false});
  return {};
}

// The height is reset to the frame's start, whatever the body left, and then raised by the
// declared results. A frame entered at 3 with one result ends at 4, even when its end was
// unreachable.
LimiterResult<void> close_frame(HeightStack& stack) {
  if (stack.frames.empty()) return limiter_error("stack must be non-empty");
  ControlFrame frame = stack.frames.back();
  stack.frames.pop_back();
  stack.height = frame.start_height;
  return push_operands(stack, frame.end_arity);
}

// The default target sets the arity that the other targets must match. An empty target list is
// therefore fine, as the default alone decides.
LimiterResult<void> branch_table(HeightStack& stack, const corvex_wasm::BranchTable& table) {
  const ControlFrame* fallback = KEX_TRY(frame_at(stack, table.default_depth));
  std::uint32_t arity = fallback->branch_arity;
  for (std::uint32_t depth : table.targets) {
    const ControlFrame* target = KEX_TRY(frame_at(stack, depth));
    if (target->branch_arity != arity) return limiter_error("Arity of all jump-targets must be equal");
  }
  KEX_TRY(pop_operands(stack, arity));
  // The selector operand is not popped.
  return mark_polymorphic(stack);
}

LimiterResult<void> call_effect(HeightStack& stack, const corvex_wasm::FunctionType& type) {
  KEX_TRY(pop_operands(stack, static_cast<std::uint32_t>(type.params.size())));
  return push_operands(stack, static_cast<std::uint32_t>(type.results.size()));
}

LimiterResult<void> control_effect(HeightStack& stack, const Instruction& instruction,
                                   const BodyContext& body) {
  switch (instruction.kind()) {
    case InstructionKind::Unreachable:
      return mark_polymorphic(stack);
    case InstructionKind::Block:
    case InstructionKind::Loop:
    case InstructionKind::If:
      return open_frame(stack, instruction);
    case InstructionKind::End:
      return close_frame(stack);
    case InstructionKind::Br: {
      const ControlFrame* target = KEX_TRY(frame_at(stack, instruction.index()));
      KEX_TRY(pop_operands(stack, target->branch_arity));
      return mark_polymorphic(stack);
    }
    case InstructionKind::BrIf: {
      const ControlFrame* target = KEX_TRY(frame_at(stack, instruction.index()));
      // br_if may fall through, so the carried values are pushed back and the frame stays
      // reachable, unlike after br.
      std::uint32_t arity = target->branch_arity;
      KEX_TRY(pop_operands(stack, arity));
      KEX_TRY(pop_operands(stack, 1));
      return push_operands(stack, arity);
    }
    case InstructionKind::BrTable:
      return branch_table(stack, instruction.branch_table());
    case InstructionKind::Return:
      KEX_TRY(pop_operands(stack, body.result_count));
      return mark_polymorphic(stack);
    case InstructionKind::Call: {
      // The index covers imported and defined functions alike, so calls of imports change the
      // height too.
      corvex_wasm::FunctionType type = KEX_TRY(function_type_of(instruction.index(), body.module));
      return call_effect(stack, type);
    }
    // Here the index names a type, not a function. The table index lies above the arguments and is
    // popped before them.
    case InstructionKind::CallIndirect: {
      if (instruction.index() >= body.types.size()) return limiter_error("Type not found");
      KEX_TRY(pop_operands(stack, 1));
      return call_effect(stack, body.types[instruction.index()]);
    }
    // The split into 2 and then 1 matters in a polymorphic frame, where a pop stops at the exact
    // start height. From start + 1 the first pop goes to start - 1, so the second one no longer
    // stops.
    case InstructionKind::Select:
      KEX_TRY(pop_operands(stack, 2));
      KEX_TRY(pop_operands(stack, 1));
      return push_operands(stack, 1);
    default:
      return {};  // every other kind is Plain
  }
}

LimiterResult<void> apply_effect(HeightStack& stack, const Instruction& instruction,
                                 const BodyContext& body) {
  const corvex_wasm::InstructionInfo& info = instruction.info();
  if (info.effect == InstructionEffect::Control) return control_effect(stack, instruction, body);
  KEX_TRY(pop_operands(stack, info.pops));
  return push_operands(stack, info.pushes);
}

}  // namespace

LimiterResult<void> pop_operands(HeightStack& stack, std::uint32_t count) {
  // Popping nothing succeeds even without frames, so a return without results after the last end
  // fails in mark_polymorphic, with that text.
  if (count == 0) return {};
  if (stack.frames.empty()) return limiter_error("control stack is empty");
  const ControlFrame& top = stack.frames.back();
  // The test is for equality and ignores count. With start 4 and height 5, a pop of 2 gives 3, and
  // later pops no longer meet the start.
  if (stack.height == top.start_height) {
    if (top.is_polymorphic) return {};
    return limiter_error("trying to pop more values than pushed");
  }
  if (stack.height < count) return limiter_error("stack underflow");
  stack.height -= count;
  return {};
}

LimiterResult<void> push_operands(HeightStack& stack, std::uint32_t count) {
  // The builtin stores the wrapped sum even when it reports overflow, so the stack must not be
  // used after this error.
  if (__builtin_add_overflow(stack.height, count, &stack.height)) return limiter_error("stack overflow");
  return {};
}

LimiterResult<void> mark_polymorphic(HeightStack& stack) {
  if (stack.frames.empty()) return limiter_error("stack must be non-empty");
  stack.frames.back().is_polymorphic = true;
  return {};
}

LimiterResult<const ControlFrame*> frame_at(const HeightStack& stack, std::uint32_t depth) {
  if (stack.frames.empty()) return limiter_error("control stack is empty");
  if (depth > stack.frames.size() - 1) return limiter_error("control stack out-of-bounds");
  // Depth 0 is the top frame. The pointer is valid until a frame is pushed or removed.
  return &stack.frames[stack.frames.size() - 1 - depth];
}

LimiterResult<std::uint32_t> max_operand_height(std::uint32_t defined_index, const Module& module_) {
  const auto* functions = corvex_wasm::function_section(module_);
  if (!functions) return limiter_error("No function section");
  const auto* bodies = corvex_wasm::code_section(module_);
  if (!bodies) return limiter_error("No code section");
  const auto* types = corvex_wasm::type_section(module_);
  if (!types) return limiter_error("No type section");
  // The first comparison guards the lookup in the second, and together they make the type lookup
  // below stay in range.
  if (defined_index >= functions->size() || (*functions)[defined_index] >= types->size()) {
    return limiter_error("Function is not found in func section");
  }
  if (defined_index >= bodies->size()) return limiter_error("Function body for the index isn't found");

  const corvex_wasm::FunctionType& type = (*types)[(*functions)[defined_index]];
  BodyContext body{module_, *types, static_cast<std::uint32_t>(type.results.size())};
  HeightStack stack;
  // The function's own frame starts at 0 while the height starts at 2, so a body can pop two
  // operands it never pushed. A branch to this frame carries the function's results, as a return
  // does.
  stack.frames.push_back(ControlFrame{body.result_count, body.result_count, 0, false});
  std::uint32_t max_height = 0;
  for (const Instruction& instruction : (*bodies)[defined_index].code) {
    if (stack.height > max_height) {
      if (stack.frames.empty()) return limiter_error("control stack is empty");
      // Heights inside a polymorphic frame are skipped, but a frame opened within it starts out
      // reachable and counts again, from the height at which it was entered.
      if (!stack.frames.back().is_polymorphic) max_height = stack.height;
    }
    KEX_TRY(apply_effect(stack, instruction, body));
  }
  return max_height;
}

}  // namespace stackguard
