// Constants and the numeric instructions: one emitter per operation, typed
// by the row's operand and result columns and its Sign.
#include <llvm/IR/Intrinsics.h>

#include <cmath>

#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

using Predicate = llvm::CmpInst::Predicate;

bool is_float(OperandType type) { return type == OperandType::F32 || type == OperandType::F64; }

// The cast relies on OperandType and ValueType numbering the four value types alike. It must not
// be given OperandType::_, which names no type.
llvm::Type* type_of(Translation& t, OperandType type) {
  return t.chunk.value_type(static_cast<ValueType>(type));
}

// Builds the constant from its bit pattern rather than from a host float, so NaN payloads and the
// sign of zero arrive exactly as encoded.
llvm::Constant* float_bits(Translation& t, OperandType type, std::uint64_t bits) {
  return type == OperandType::F32
             ? llvm::ConstantFP::get(t.chunk.context(),
                                     llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, bits)))
             : llvm::ConstantFP::get(t.chunk.context(),
                                     llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, bits)));
}

// neg, abs and copysign touch only the sign bit and reinterpretation none:
// they show the payload of their float operands.
llvm::Value* observing(Translation& t, llvm::Value* v) {
  auto* i = llvm::cast<llvm::Instruction>(v);
  // In a call to an intrinsic the called function is an operand too; it is no float value and is
  // passed over.
  for (unsigned k = 0; k < i->getNumOperands(); ++k)
    if (!llvm::isa<llvm::Function>(i->getOperand(k))) t.nan.observe(i, k);
  return v;
}

// Pops the operands of the row (one or two), pushes `make(a, b)`.
template <typename Make>
void apply(Translation& t, const OpcodeInfo& info, Make make) {
  // OperandType::_ in the second column marks a one-operand row; `make` then receives a null b and
  // must not use it. For 7 - 5 the stack holds 7 below 5, so b is popped first.
  const bool binary = info.operands[1] != OperandType::_;
  llvm::Value* b = binary ? t.pop() : nullptr;
  llvm::Value* a = t.pop();
  t.push(make(a, b));
}

// Picks one predicate out of three: a float row ignores its sign, and an integer row without
// Sign::U takes the signed one, which is why eq and ne pass the same integer predicate twice. The
// i1 answer is widened to an i32 of 0 or 1, since comparisons yield i32 whatever their operands.
void compare(Translation& t, const OpcodeInfo& info, Predicate signed_int, Predicate unsigned_int,
             Predicate floating) {
  const Predicate p = is_float(info.operands[0]) ? floating
                      : info.sign == Sign::U     ? unsigned_int
                                                 : signed_int;
  apply(t, info,
        [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateZExt(t.b.CreateCmp(p, a, b), t.chunk.i32); });
}

// The intrinsic is overloaded on the operand's type alone, so this suits just those whose result
// has the same type as their operand.
llvm::Value* unary_intrinsic(Translation& t, llvm::Intrinsic::ID id, llvm::Value* v) {
  return t.b.CreateIntrinsic(id, {v->getType()}, {v});
}

// An operation whose result may be a NaN: Raw.
void float_unary(Translation& t, const OpcodeInfo& info, llvm::Intrinsic::ID id) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return t.nan.raw(unary_intrinsic(t, id, a)); });
}

// The float branch marks its result Raw because it can be a NaN. The integer branch sets no
// overflow flags, so results wrap modulo 2^N: in i32, 0x7FFFFFFF + 1 is 0x80000000.
void arithmetic(Translation& t, const OpcodeInfo& info, llvm::Instruction::BinaryOps int_op,
                llvm::Instruction::BinaryOps float_op) {
  if (is_float(info.operands[0])) {
    apply(t, info,
          [&](llvm::Value* a, llvm::Value* b) { return t.nan.raw(t.b.CreateBinOp(float_op, a, b)); });
    return;
  }
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateBinOp(int_op, a, b); });
}

// Keeps the count modulo the width: for i32, 33 & 31 is 1. In LLVM a shift by the width or more is
// poison, so the mask must stay even where the hardware masks by itself.
llvm::Value* shift_count(Translation& t, llvm::Value* count) {
  return t.b.CreateAnd(count,
                       llvm::ConstantInt::get(count->getType(), count->getType()->getIntegerBitWidth() - 1));
}

void shift(Translation& t, const OpcodeInfo& info, llvm::Instruction::BinaryOps op) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateBinOp(op, a, shift_count(t, b)); });
}

// Divisions check explicitly: the hardware faults on both traps, but the
// fault would not say which.
llvm::Value* checked_division(Translation& t, llvm::Value* a, llvm::Value* b, Sign sign, bool remainder) {
  llvm::Type* type = a->getType();
  const unsigned bits = type->getIntegerBitWidth();
  // The zero check comes first. trap_if leaves the builder in the block reached when the check
  // passes, so the division below is never executed with a zero divisor.
  t.trap_if(t.b.CreateICmpEQ(b, llvm::ConstantInt::get(type, 0)), TrapCode::IntegerDivideByZero);
  llvm::Value* minus_one = llvm::ConstantInt::getSigned(type, -1);
  // Unsigned division has no overflow case, so the zero check is all it needs.
  if (sign == Sign::U) return remainder ? t.b.CreateURem(a, b) : t.b.CreateUDiv(a, b);
  if (remainder) {
    // x rem -1 is 0; the hardware would fault on MIN rem -1.
    llvm::Value* safe = t.b.CreateSelect(t.b.CreateICmpEQ(b, minus_one), llvm::ConstantInt::get(type, 1), b);
    return t.b.CreateSRem(a, safe);
  }
  // The one signed quotient that does not fit is MIN / -1: for i32, -2147483648 / -1 would be
  // 2147483648, one above the maximum. In LLVM that sdiv is undefined behaviour, so the trap has
  // to precede it.
  llvm::Value* min = llvm::ConstantInt::get(type, llvm::APInt::getSignedMinValue(bits));
  t.trap_if(t.b.CreateAnd(t.b.CreateICmpEQ(a, min), t.b.CreateICmpEQ(b, minus_one)),
            TrapCode::IntegerOverflow);
  return t.b.CreateSDiv(a, b);
}

// Works out three candidates without branching and selects among them: the smaller or larger
// operand when they differ, a bitwise mix when they compare equal, and the sum when either is a
// NaN.
llvm::Value* float_min_max(Translation& t, llvm::Value* a, llvm::Value* b, bool is_min) {
  llvm::Type* type = a->getType();
  llvm::Type* it = type->isFloatTy() ? t.chunk.i32 : t.chunk.i64;
  // The integer views let equal operands be merged bit by bit. For f32 zeros, 0x80000000 | 0 keeps
  // the sign for min and 0x80000000 & 0 clears it for max; other equal values have the same bits,
  // so both operations leave them unchanged.
  llvm::Value* ai = t.b.CreateBitCast(a, it);
  llvm::Value* bi = t.b.CreateBitCast(b, it);
  // Equal operands differ only for zeros: -0 is the minimum, +0 the maximum.
  llvm::Value* equal = t.b.CreateBitCast(is_min ? t.b.CreateOr(ai, bi) : t.b.CreateAnd(ai, bi), type);
  // Both comparisons are ordered and so false when an operand is a NaN. `picked` then holds the
  // meaningless bit mix, which the last select replaces.
  llvm::Value* lt = t.b.CreateFCmpOLT(a, b);
  llvm::Value* gt = t.b.CreateFCmpOGT(a, b);
  llvm::Value* picked = is_min ? t.b.CreateSelect(lt, a, t.b.CreateSelect(gt, b, equal))
                               : t.b.CreateSelect(gt, a, t.b.CreateSelect(lt, b, equal));
  // Any NaN operand gives a NaN, made by the hardware from the operands.
  llvm::Value* nan = t.b.CreateFAdd(a, b);
  return t.nan.raw(t.b.CreateSelect(t.b.CreateFCmpUNO(a, b), nan, picked));
}

// The exclusive bounds of the values whose truncation fits the target,
// exact in the source type: -1 and 2^N unsigned; 2^(N-1) and, signed, the
// greatest source value at most -2^(N-1) - 1 (that value itself when the
// source's significand holds N bits, else the next one below -2^(N-1)).
std::pair<double, double> truncation_bounds(const OpcodeInfo& info) {
  const int bits = info.result == OperandType::I32 ? 32 : 64;
  // The bounds are excluded, so -0.9 passes and truncates to 0 while -1 itself traps. The upper
  // bound for 32 bits is 4294967296.
  if (info.sign == Sign::U) return {-1.0, std::ldexp(1.0, bits)};
  const double min = -std::ldexp(1.0, bits - 1);
  const bool is_f32 = info.operands[0] == OperandType::F32;
  const int significand = is_f32 ? 24 : 53;
  // With f64 to i32 the 53-bit significand holds -2147483649 exactly, so -2147483648.9 is accepted
  // and truncates to the minimum.
  if (significand >= bits) return {min - 1.0, -min};
  // For f32 to i32 the neighbour below -2147483648 is -2147483904, as floats there are 256 apart.
  // Using MIN - 1 instead would round back to MIN once made an f32, and the strict comparison
  // would then reject MIN, which is valid.
  const double below = is_f32 ? static_cast<double>(std::nextafter(static_cast<float>(min), -INFINITY))
                              : std::nextafter(min, -INFINITY);
  return {below, -min};
}

}  // namespace

// in.constant carries the raw bits for all four types; the integer cases use them as a number and
// the float cases as a pattern.
void emit_constant(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  switch (info.result) {
    case OperandType::I32:
      t.push(t.b.getInt32(static_cast<std::uint32_t>(in.constant)));
      return;
    case OperandType::I64:
      t.push(t.b.getInt64(in.constant));
      return;
    case OperandType::F32:
    case OperandType::F64:
      t.push(float_bits(t, info.result, in.constant));
      return;
    // A constant row has a result type, so this case only completes the switch; it pushes nothing.
    case OperandType::_:
      return;
  }
}

void emit_eqz(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    return t.b.CreateZExt(t.b.CreateICmpEQ(a, llvm::ConstantInt::get(a->getType(), 0)), t.chunk.i32);
  });
}

void emit_eq(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // The ordered predicate makes a NaN equal to nothing, itself included.
  compare(t, info, Predicate::ICMP_EQ, Predicate::ICMP_EQ, Predicate::FCMP_OEQ);
}
void emit_ne(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // The unordered predicate makes ne the exact opposite of eq: NaN != NaN is 1.
  compare(t, info, Predicate::ICMP_NE, Predicate::ICMP_NE, Predicate::FCMP_UNE);
}
void emit_lt(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // This and the three orderings after it use ordered float predicates, so each gives 0 as soon as
  // one operand is a NaN.
  compare(t, info, Predicate::ICMP_SLT, Predicate::ICMP_ULT, Predicate::FCMP_OLT);
}
void emit_gt(Translation& t, const Instruction&, const OpcodeInfo& info) {
  compare(t, info, Predicate::ICMP_SGT, Predicate::ICMP_UGT, Predicate::FCMP_OGT);
}
void emit_le(Translation& t, const Instruction&, const OpcodeInfo& info) {
  compare(t, info, Predicate::ICMP_SLE, Predicate::ICMP_ULE, Predicate::FCMP_OLE);
}
void emit_ge(Translation& t, const Instruction&, const OpcodeInfo& info) {
  compare(t, info, Predicate::ICMP_SGE, Predicate::ICMP_UGE, Predicate::FCMP_OGE);
}

void emit_clz(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    // The false argument says that zero is a valid input: clz of an i32 zero is 32. With true the
    // result would be poison.
    return t.b.CreateIntrinsic(llvm::Intrinsic::ctlz, {a->getType()}, {a, t.b.getFalse()});
  });
}
void emit_ctz(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    // As for clz, false keeps zero defined: ctz of an i64 zero is 64.
    return t.b.CreateIntrinsic(llvm::Intrinsic::cttz, {a->getType()}, {a, t.b.getFalse()});
  });
}
void emit_popcnt(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return unary_intrinsic(t, llvm::Intrinsic::ctpop, a); });
}

void emit_add(Translation& t, const Instruction&, const OpcodeInfo& info) {
  arithmetic(t, info, llvm::Instruction::Add, llvm::Instruction::FAdd);
}
void emit_sub(Translation& t, const Instruction&, const OpcodeInfo& info) {
  arithmetic(t, info, llvm::Instruction::Sub, llvm::Instruction::FSub);
}
void emit_mul(Translation& t, const Instruction&, const OpcodeInfo& info) {
  arithmetic(t, info, llvm::Instruction::Mul, llvm::Instruction::FMul);
}
void emit_div(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // Floats go to the plain float division, which never traps: 1 / 0 is infinity and 0 / 0 a NaN.
  // The SDiv passed along only fills the integer parameter, since arithmetic() takes its float
  // branch under the same test; integers need the checks of checked_division.
  if (is_float(info.operands[0])) {
    arithmetic(t, info, llvm::Instruction::SDiv, llvm::Instruction::FDiv);
    return;
  }
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return checked_division(t, a, b, info.sign, false); });
}
void emit_rem(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // Passing true selects the remainder, for which only a zero divisor traps.
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return checked_division(t, a, b, info.sign, true); });
}

void emit_bitwise_and(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateAnd(a, b); });
}
void emit_bitwise_or(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateOr(a, b); });
}
void emit_bitwise_xor(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return t.b.CreateXor(a, b); });
}
void emit_shl(Translation& t, const Instruction&, const OpcodeInfo& info) {
  shift(t, info, llvm::Instruction::Shl);
}
void emit_shr(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // A signed right shift copies the sign bit in from the left, an unsigned one brings in zeros: in
  // i32, -8 >> 1 is -4 signed and 0x7FFFFFFC unsigned.
  shift(t, info, info.sign == Sign::U ? llvm::Instruction::LShr : llvm::Instruction::AShr);
}
// A funnel shift of a value with itself is a rotate; the count is taken
// modulo the width, as WebAssembly wants.
void emit_rotl(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) {
    return t.b.CreateIntrinsic(llvm::Intrinsic::fshl, {a->getType()}, {a, a, b});
  });
}
void emit_rotr(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) {
    return t.b.CreateIntrinsic(llvm::Intrinsic::fshr, {a->getType()}, {a, a, b});
  });
}

void emit_abs(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    return observing(t, unary_intrinsic(t, llvm::Intrinsic::fabs, a));
  });
}
void emit_neg(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // fneg flips the sign bit alone, for NaNs as well. Subtracting from zero would not do: 0 - 0 is
  // +0, where the negation of +0 is -0.
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return observing(t, t.b.CreateFNeg(a)); });
}
void emit_copysign(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) {
    // The magnitude comes from a and the sign from b, so even a NaN in b has a visible effect
    // through its sign bit; both operands are therefore observed.
    return observing(t, t.b.CreateIntrinsic(llvm::Intrinsic::copysign, {a->getType()}, {a, b}));
  });
}
void emit_ceil(Translation& t, const Instruction&, const OpcodeInfo& info) {
  float_unary(t, info, llvm::Intrinsic::ceil);
}
void emit_floor(Translation& t, const Instruction&, const OpcodeInfo& info) {
  float_unary(t, info, llvm::Intrinsic::floor);
}
void emit_trunc(Translation& t, const Instruction&, const OpcodeInfo& info) {
  float_unary(t, info, llvm::Intrinsic::trunc);
}
void emit_nearest(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. The `round` intrinsic would
  // send 2.5 to 3.
  float_unary(t, info, llvm::Intrinsic::roundeven);
}
void emit_sqrt(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // The square root of a negative number is a NaN made here from an ordinary operand, one more
  // reason for the result to be Raw.
  float_unary(t, info, llvm::Intrinsic::sqrt);
}
void emit_min(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return float_min_max(t, a, b, true); });
}
void emit_max(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value* b) { return float_min_max(t, a, b, false); });
}

void emit_wrap(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // Keeps the low 32 bits whatever the sign: 0x100000005 becomes 5.
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return t.b.CreateTrunc(a, t.chunk.i32); });
}
void emit_extend(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    return info.sign == Sign::U ? t.b.CreateZExt(a, t.chunk.i64) : t.b.CreateSExt(a, t.chunk.i64);
  });
}

// Float to integer with the two traps: NaN, and values whose truncation is
// outside the target range.
void emit_trunc_to_int(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* v, llvm::Value*) {
    // NaN is tested first. The range test below is false for a NaN too, so in the other order it
    // would be reported as an overflow.
    t.trap_if(t.b.CreateFCmpUNO(v, v), TrapCode::InvalidConversion);
    const auto [low, high] = truncation_bounds(info);
    // The bounds are handed over as doubles and converted to the operand's type; they are exact
    // there, so the conversion does not round them.
    llvm::Value* in_range = t.b.CreateAnd(t.b.CreateFCmpOGT(v, llvm::ConstantFP::get(v->getType(), low)),
                                          t.b.CreateFCmpOLT(v, llvm::ConstantFP::get(v->getType(), high)));
    t.trap_if(t.b.CreateNot(in_range), TrapCode::IntegerOverflow);
    llvm::Type* target = type_of(t, info.result);
    // Reached only in range. In LLVM these conversions are poison for a value that does not fit,
    // so they must stay after both traps.
    return info.sign == Sign::U ? t.b.CreateFPToUI(v, target) : t.b.CreateFPToSI(v, target);
  });
}

// The saturating intrinsics have exactly these semantics: NaN is 0,
// out-of-range values clamp.
void emit_trunc_sat(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    const auto id = info.sign == Sign::U ? llvm::Intrinsic::fptoui_sat : llvm::Intrinsic::fptosi_sat;
    // Overloaded on the result and the source type, in that order; the width to clamp to comes
    // from the result type.
    return t.b.CreateIntrinsic(id, {type_of(t, info.result), a->getType()}, {a});
  });
}

void emit_convert(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    llvm::Type* target = type_of(t, info.result);
    // An integer never converts to a NaN, so the result is not marked Raw, unlike those of demote
    // and promote.
    return info.sign == Sign::U ? t.b.CreateUIToFP(a, target) : t.b.CreateSIToFP(a, target);
  });
}
void emit_demote(Translation& t, const Instruction&, const OpcodeInfo& info) {
  // A NaN operand stays a NaN through the narrowing, hence Raw.
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return t.nan.raw(t.b.CreateFPTrunc(a, t.chunk.f32)); });
}
void emit_promote(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) { return t.nan.raw(t.b.CreateFPExt(a, t.chunk.f64)); });
}
void emit_reinterpret(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    // Serves both directions, float to integer and integer to float. The result is not marked Raw,
    // because its bits are exactly those of the operand.
    return observing(t, t.b.CreateBitCast(a, type_of(t, info.result)));
  });
}

void emit_extend8(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    // Drops all but the low byte and spreads its top bit: 0x180 becomes 0x80 and then -128. The
    // target is the operand's own type, so one emitter serves i32 and i64.
    return t.b.CreateSExt(t.b.CreateTrunc(a, t.chunk.i8), a->getType());
  });
}
void emit_extend16(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    return t.b.CreateSExt(t.b.CreateTrunc(a, t.chunk.i16), a->getType());
  });
}
void emit_extend32(Translation& t, const Instruction&, const OpcodeInfo& info) {
  apply(t, info, [&](llvm::Value* a, llvm::Value*) {
    // Has an effect on i64 operands only: 0x80000000 becomes -2147483648.
    return t.b.CreateSExt(t.b.CreateTrunc(a, t.chunk.i32), a->getType());
  });
}

}  // namespace kex::engine::internal::llvm_tier
