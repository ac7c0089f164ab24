// The greatest operand-stack height of a function body, as the stack-depth
// limiter charges it. The analysis walks the body once with a stack of
// control frames; its rules (a starting height of 2, pops that stop at a
// polymorphic frame's start, else leaving the height alone) decide which code
// traps, so they are kept exactly as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "stackguard/limiter_error.h"
#include "wasm/module.h"

namespace stackguard {

struct ControlFrame {
  std::uint32_t end_arity = 0;     // values left when the frame's end is reached
  std::uint32_t branch_arity = 0;  // values a branch to the frame carries
  std::uint32_t start_height = 0;  // operand height when the frame was entered
  bool is_polymorphic = false;     // the rest of the frame is unreachable
  bool operator==(const ControlFrame&) const = default;
};

struct HeightStack {
  std::vector<ControlFrame> frames;  // the last is the top
  std::uint32_t height = 2;
};

// Pops `count` operands at once. At the top frame's start height the pop
// succeeds without popping when the frame is polymorphic and fails ("trying
// to pop more values than pushed") otherwise; elsewhere it may go below the
// frame's start. "control stack is empty" without frames, "stack underflow"
// below zero.
LimiterResult<void> pop_operands(HeightStack& stack, std::uint32_t count);

// "stack overflow" past the u32 range.
LimiterResult<void> push_operands(HeightStack& stack, std::uint32_t count);

// "stack must be non-empty" without frames.
LimiterResult<void> mark_polymorphic(HeightStack& stack);

// The frame `depth` places below the top: "control stack is empty" without
// frames, "control stack out-of-bounds" beyond them.
LimiterResult<const ControlFrame*> frame_at(const HeightStack& stack, std::uint32_t depth);

// The greatest height met before any instruction of the defined function
// (counting defined functions only), while the top frame is reachable.
LimiterResult<std::uint32_t> max_operand_height(std::uint32_t defined_index,
                                                const corvex_wasm::Module& module);

}  // namespace stackguard
