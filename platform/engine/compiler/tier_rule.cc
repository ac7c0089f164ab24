#include "platform/engine/compiler/tier_rule.h"

#include <vector>

#include "platform/engine/internal/instruction_reader.h"

namespace kex::engine::internal {

Result<FunctionShape, Error> function_shape(const Module& m, std::uint32_t index, const Features& features) {
  const FunctionBody& body = m.bodies[index - m.imported_funcs];
  FunctionShape shape;
  shape.body_bytes = body.end - body.begin;
  InstructionReader reader(m.body_bytes(body), body.begin, features);
  shape.locals = m.types[m.func_types[index]].params.size();
  for (const LocalDecl& d : KEX_TRY(reader.read_locals())) shape.locals += d.count;
  // Too big for the optimising tier by the rule whatever it holds: no need to
  // read on.
  if (shape.body_bytes > kOptimizedBodyBytes || shape.locals > kOptimizedLocals) return shape;
  // Per open construct, whether it is a loop; the function's own block is
  // not among them.
  std::vector<bool> loops;
  std::uint64_t loop_depth = 0;
  while (!reader.at_end()) {
    const Instruction in = KEX_TRY(reader.next());
    const Category category = opcode_info(in.op).category;
    switch (in.op) {
      case Opcode::Block:
      case Opcode::If:
      case Opcode::Loop:
        loops.push_back(in.op == Opcode::Loop);
        loop_depth += in.op == Opcode::Loop;
        shape.has_loop |= in.op == Opcode::Loop;
        break;
      case Opcode::End:
        if (!loops.empty()) {
          loop_depth -= loops.back();
          loops.pop_back();
        }
        break;
      default:
        break;
    }
    const bool calls =
        category == Category::Call || category == Category::Bulk || in.op == Opcode::MemoryGrow;
    shape.calls += calls;
    shape.calls_in_loops += calls && loop_depth > 0;
    shape.loop_instructions += loop_depth > 0;
    shape.arithmetic += category == Category::Numeric;
  }
  return shape;
}

Tier choose_tier(const FunctionShape& shape, OptLevel level, std::optional<Tier> forced) {
  if (shape.body_bytes > kHugeBodyBytes || shape.locals > kHugeLocals) return Tier::Baseline;
  if (forced) return *forced;
  switch (level) {
    case OptLevel::None:
      return Tier::Baseline;
    case OptLevel::Speed:
    case OptLevel::SpeedAndSize:
      break;
  }
  // Other code runs once per call, where the single-pass tier's code is
  // within a small factor of LLVM's at a fraction of the compile time. So do
  // loops that call, unless they are a small driver around the call: the
  // callee and the call sequence cost the same from either tier, and in real
  // modules nearly every loop calls.
  const bool fits = shape.body_bytes <= kOptimizedBodyBytes && shape.locals <= kOptimizedLocals;
  const bool driver = shape.body_bytes <= kCallingLoopBytes &&
                      shape.loop_instructions >= kLoopInstructionsPerCall * shape.calls_in_loops;
  const bool loops_pay = shape.has_loop && (shape.calls_in_loops == 0 || driver);
  const bool arithmetic_pays = shape.arithmetic >= kHeavyArithmetic && shape.calls == 0;
  return fits && (loops_pay || arithmetic_pays) ? Tier::Optimized : Tier::Baseline;
}

}  // namespace kex::engine::internal
