#include "platform/engine/compiler/tier_rule.h"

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
  while (!reader.at_end()) {
    const Instruction in = KEX_TRY(reader.next());
    shape.has_loop |= in.op == Opcode::Loop;
    shape.arithmetic += opcode_info(in.op).category == Category::Numeric;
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
  // within a small factor of LLVM's at a fraction of the compile time.
  const bool fits = shape.body_bytes <= kOptimizedBodyBytes && shape.locals <= kOptimizedLocals;
  const bool runs_long = shape.has_loop || shape.arithmetic >= kHeavyArithmetic;
  return fits && runs_long ? Tier::Optimized : Tier::Baseline;
}

}  // namespace kex::engine::internal
