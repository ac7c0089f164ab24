// The numeric emitters: constants, integer and float arithmetic,
// comparisons (left in the flags for the next instruction where it can use
// them), conversions, and the out-of-line code of the slow paths.
#include "platform/engine/compiler/baseline/function_compiler.h"

namespace kex::engine::internal::baseline {
namespace {

// The condition with the operands swapped (a < b is b > a), by encoding.
Cond mirror(Cond c) {
  using C = Cond;
  // Indexed by the x86 condition code, 0 to 15, so the entries must stay in encoding order.
  // Swapping is not negating: B (code 2) gives A, not AE, while E and NE map to themselves because
  // equality does not depend on the order.
  constexpr Cond kMirrored[16] = {C::O, C::NO, C::A, C::BE, C::E, C::NE, C::AE, C::B,
                                  C::S, C::NS, C::P, C::NP, C::G, C::LE, C::GE, C::L};
  return kMirrored[static_cast<unsigned>(c)];
}

std::uint64_t float_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t double_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

void FunctionCompiler::emit_constant(const Instruction& in, const OpcodeInfo& info) {
  const ValueType t = result_type(info);
  // A 32-bit constant is cut to its low half, so its upper bits are zero; emit_extend relies on
  // that when it only changes the type.
  push_const(t, is_wide(t) ? in.constant : static_cast<std::uint32_t>(in.constant));
}

// For integer operands this returns false with nothing popped or emitted, so the caller goes on to
// its integer path with the stack untouched.
bool FunctionCompiler::float_arithmetic(const OpcodeInfo& info, Sse op) {
  const ValueType t = operand_type(info);
  if (!is_float(t)) return false;
  float_binary(op, is_wide(t));
  return true;
}

void FunctionCompiler::emit_add(const Instruction&, const OpcodeInfo& info) {
  if (!float_arithmetic(info, Sse::Add)) int_binary(Alu::Add, is_wide(operand_type(info)), true);
}

void FunctionCompiler::emit_sub(const Instruction&, const OpcodeInfo& info) {
  // Passing false for commutative keeps the operands in order: 7 - x must not turn into x - 7.
  if (!float_arithmetic(info, Sse::Sub)) int_binary(Alu::Sub, is_wide(operand_type(info)), false);
}

void FunctionCompiler::emit_mul(const Instruction&, const OpcodeInfo& info) {
  if (!float_arithmetic(info, Sse::Mul)) int_mul(is_wide(operand_type(info)));
}

void FunctionCompiler::emit_div(const Instruction&, const OpcodeInfo& info) {
  if (!float_arithmetic(info, Sse::Div)) int_divide(is_wide(operand_type(info)), info.sign == Sign::S, false);
}

void FunctionCompiler::emit_rem(const Instruction&, const OpcodeInfo& info) {
  int_divide(is_wide(operand_type(info)), info.sign == Sign::S, true);
}

void FunctionCompiler::emit_bitwise_and(const Instruction&, const OpcodeInfo& info) {
  int_binary(Alu::And, is_wide(operand_type(info)), true);
}

void FunctionCompiler::emit_bitwise_or(const Instruction&, const OpcodeInfo& info) {
  int_binary(Alu::Or, is_wide(operand_type(info)), true);
}

void FunctionCompiler::emit_bitwise_xor(const Instruction&, const OpcodeInfo& info) {
  int_binary(Alu::Xor, is_wide(operand_type(info)), true);
}

void FunctionCompiler::emit_shl(const Instruction&, const OpcodeInfo& info) {
  int_shift(Shift::Shl, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_shr(const Instruction&, const OpcodeInfo& info) {
  // For the i32 0x80000000 shifted right by 31, Sar gives -1 and Shr gives 1.
  int_shift(info.sign == Sign::S ? Shift::Sar : Shift::Shr, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_rotl(const Instruction&, const OpcodeInfo& info) {
  int_shift(Shift::Rol, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_rotr(const Instruction&, const OpcodeInfo& info) {
  int_shift(Shift::Ror, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_min(const Instruction&, const OpcodeInfo& info) {
  float_min_max(true, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_max(const Instruction&, const OpcodeInfo& info) {
  float_min_max(false, is_wide(operand_type(info)));
}

// Chooses between three forms: working in the register of the local the next instruction sets,
// building the result with lea when the first operand's register has to survive, or overwriting a
// register that the first operand owns. The second operand is on top of the stack and so is popped
// first.
void FunctionCompiler::int_binary(Alu alu, bool wide, bool commutative) {
  Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  if (target >= 0) {
    // For x = y + x the operands change places and the addition runs in x's own register. For x =
    // y - x that is not possible: loading y into x would destroy the value still to be subtracted,
    // so the next check gives the target up.
    if (commutative && is_local(b, target)) std::swap(a, b);
    // The first operand goes into the local's register before the second is read.
    if (!is_local(a, target) && is_local(b, target)) target = -1;
  }
  // Puts a register first, where it can be overwritten, and a constant second, where it can be an
  // immediate: 5 + x is emitted as x + 5.
  if (target < 0 && commutative &&
      ((a.loc != Loc::Reg && b.loc == Loc::Reg) || (a.loc == Loc::Const && b.loc != Loc::Const)))
    std::swap(a, b);
  const Operand src = gpr_operand(b, true);
  // An addition that must keep its register operand: lea.
  const bool a_in_register = a.loc == Loc::Reg || in_local_register(a);
  // lea writes a separate register and leaves its sources alone. A subtraction fits only as a
  // negative displacement: x - 5 becomes x plus -5. INT32_MIN is excluded because its negation
  // does not fit in 32 bits.
  const bool lea = a_in_register && !(target >= 0 && is_local(a, target)) &&
                   (target >= 0 || a.loc != Loc::Reg) &&
                   ((alu == Alu::Add && src.kind != Operand::Kind::Mem) ||
                    (alu == Alu::Sub && src.kind == Operand::Kind::Imm && src.imm != INT32_MIN));
  const Gpr dst = target >= 0 ? static_cast<Gpr>(locals_[target].reg) : lea ? take_gpr() : own_gpr(a);
  if (lea) {
    const Gpr base = read_gpr(a);
    if (src.kind == Operand::Kind::Imm)
      a_.lea(wide, dst, Mem::at(base, alu == Alu::Add ? src.imm : -src.imm));
    else
      a_.lea(wide, dst, Mem::indexed(base, static_cast<Gpr>(src.reg), 0));
  } else {
    // The target would have been given up above if b were this local, so loading a here cannot
    // destroy it.
    if (target >= 0 && !is_local(a, target)) load_gpr(dst, a);
    switch (src.kind) {
      case Operand::Kind::Reg:
        a_.alu(alu, wide, dst, static_cast<Gpr>(src.reg));
        break;
      case Operand::Kind::Imm:
        a_.alu_imm(alu, wide, dst, src.imm);
        break;
      case Operand::Kind::Mem:
        a_.alu(alu, wide, dst, src.mem);
        break;
    }
  }
  push_gpr_result(target, a.type, dst);
}

void FunctionCompiler::int_mul(bool wide) {
  Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  // Multiplication commutes, so when the target local is an operand it becomes the first one and
  // is multiplied in place.
  if (target >= 0 && is_local(b, target)) std::swap(a, b);
  if ((a.loc != Loc::Reg && b.loc == Loc::Reg && !is_local(a, target)) ||
      (a.loc == Loc::Const && b.loc != Loc::Const))
    std::swap(a, b);
  if (target >= 0 && !is_local(a, target) && is_local(b, target)) target = -1;
  const bool immediate = b.loc == Loc::Const && fits_immediate(b);
  // The immediate form of imul has a destination of its own, so a local or slot times a constant
  // gets a fresh register and needs no copy. The two-operand form overwrites its first operand,
  // which therefore has to be owned.
  Gpr dst;
  if (target >= 0)
    dst = static_cast<Gpr>(locals_[target].reg);
  else if (immediate && a.loc != Loc::Reg)
    dst = take_gpr();
  else
    dst = own_gpr(a);
  if (immediate) {
    // Three operands: the source stays as it is.
    const Operand src = a.loc == Loc::Reg ? Operand{Operand::Kind::Reg, a.reg, 0, {}} : gpr_operand(a, false);
    if (src.kind == Operand::Kind::Reg)
      a_.imul_imm(wide, dst, static_cast<Gpr>(src.reg), static_cast<std::int32_t>(b.bits));
    else
      a_.imul_imm(wide, dst, src.mem, static_cast<std::int32_t>(b.bits));
  } else {
    if (target >= 0 && !is_local(a, target)) load_gpr(dst, a);
    const Operand src = gpr_operand(b, false);
    if (src.kind == Operand::Kind::Reg)
      a_.imul(wide, dst, static_cast<Gpr>(src.reg));
    else
      a_.imul(wide, dst, src.mem);
  }
  push_gpr_result(target, a.type, dst);
}

void FunctionCompiler::int_shift(Shift shift, bool wide) {
  const Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  // With the count in the target local and the value elsewhere, putting the value there would
  // overwrite the count, so the target is given up.
  if (target >= 0 && !is_local(a, target) && is_local(b, target)) target = -1;
  if (b.loc == Loc::Const) {
    const Gpr dst = result_gpr(target, a);
    // Counts are taken modulo the width: an i32 shift by 35 is a shift by 3, and one by 32 emits
    // no shift at all.
    const auto count = static_cast<std::uint8_t>(b.bits & (wide ? 63 : 31));
    if (count != 0) a_.shift_imm(shift, wide, dst, count);
    push_gpr_result(target, a.type, dst);
    return;
  }
  // The count goes to cl.
  if (!(b.loc == Loc::Reg && b.reg == code(Gpr::Rcx))) {
    // The value to be shifted is in rcx, which the count is about to take, so it moves out first.
    if (a.loc == Loc::Reg && a.reg == code(Gpr::Rcx)) {
      const Gpr moved = take_gpr();
      a_.mov(true, moved, Gpr::Rcx);
      a.reg = static_cast<std::uint8_t>(code(moved));
    }
    // rcx has to be claimed before the count is loaded, or a value still living there would be
    // lost.
    claim_gpr(Gpr::Rcx);
    load_gpr(Gpr::Rcx, b);
  }
  const Gpr dst = result_gpr(target, a);
  // The hardware masks cl to 5 bits, or to 6 for a wide shift, which is the same modulo as the
  // constant case applies.
  a_.shift_cl(shift, wide, dst);
  push_gpr_result(target, a.type, dst);
}

// The hardware divides rdx:rax and leaves the quotient in rax and the remainder in rdx, so most of
// the work is freeing those two registers without losing an operand. A zero divisor, and the
// signed minimum divided by -1, would fault in the instruction itself, so both are dealt with
// before it runs.
void FunctionCompiler::int_divide(bool wide, bool is_signed, bool remainder) {
  const Entry b = pop();
  const Entry a = pop();
  const ValueType t = a.type;
  if (b.loc == Loc::Const) {
    const std::uint64_t v = wide ? b.bits : static_cast<std::uint32_t>(b.bits);
    const bool minus_one = wide ? v == ~std::uint64_t{0} : v == 0xFFFFFFFFu;
    if (v == 0) {
      // The trap is certain, so the jump is unconditional. The zero pushed only keeps the
      // compile-time stack in shape for the code that follows.
      a_.jmp(trap(TrapCode::IntegerDivideByZero));
      push_const(t, 0);
      return;
    }
    if (is_signed && minus_one) {
      // Dividing by -1 leaves no remainder for any dividend, the minimum included, so the result
      // is a constant.
      if (remainder) {
        push_const(t, 0);
        return;
      }
      const Gpr dst = own_gpr(a);
      a_.unary(Unary::Neg, wide, dst);
      // Only the minimum overflows, and negating it sets the overflow flag.
      a_.jcc(Cond::O, trap(TrapCode::IntegerOverflow));
      push_gpr(t, dst);
      return;
    }
  }
  // The divisor: a register other than rax and rdx, or memory.
  Operand divisor;
  if (b.loc == Loc::Const) {
    // div and idiv take no immediate, so a constant divisor has to sit in a register.
    a_.mov_imm(kScratch, wide ? b.bits : static_cast<std::uint32_t>(b.bits));
    divisor = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(kScratch)), 0, {}};
  } else if (b.loc == Loc::Reg && (b.reg == code(Gpr::Rax) || b.reg == code(Gpr::Rdx))) {
    // A divisor in rax or rdx would be overwritten by the dividend or by its upper half, so it
    // moves to kScratch, which must then stay untouched until the division.
    a_.mov(true, kScratch, static_cast<Gpr>(b.reg));
    divisor = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(kScratch)), 0, {}};
  } else {
    divisor = gpr_operand(b, false);
  }
  // The dividend to rax; rdx is taken too.
  if (!(a.loc == Loc::Reg && a.reg == code(Gpr::Rax))) {
    if (!(a.loc == Loc::Reg && a.reg == code(Gpr::Rdx))) {
      claim_gpr(Gpr::Rax);
      load_gpr(Gpr::Rax, a);
    } else {
      claim_gpr(Gpr::Rax);
      // A dividend in rdx is copied out before rdx is claimed below and overwritten with the upper
      // half.
      a_.mov(true, Gpr::Rax, Gpr::Rdx);
    }
  }
  claim_gpr(Gpr::Rdx);
  auto compare_divisor = [&](std::int32_t value) {
    if (divisor.kind == Operand::Kind::Reg)
      a_.alu_imm(Alu::Cmp, wide, static_cast<Gpr>(divisor.reg), value);
    else
      a_.alu_imm(Alu::Cmp, wide, divisor.mem, value);
  };
  auto divide = [&]() {
    const Unary u = is_signed ? Unary::Idiv : Unary::Div;
    if (is_signed) {
      // The upper half must be the sign of rax, or zero for an unsigned division; leftover bits in
      // rdx would give a wrong quotient or a fault.
      if (wide)
        a_.cqo();
      else
        a_.cdq();
    } else {
      a_.alu(Alu::Xor, false, Gpr::Rdx, Gpr::Rdx);
    }
    if (divisor.kind == Operand::Kind::Reg)
      a_.unary(u, wide, static_cast<Gpr>(divisor.reg));
    else
      a_.unary(u, wide, divisor.mem);
  };
  // A constant divisor of 0, or of -1 when signed, was settled above, so only a divisor known at
  // run time needs these checks.
  if (b.loc != Loc::Const) {
    compare_divisor(0);
    a_.jcc(Cond::E, trap(TrapCode::IntegerDivideByZero));
  }
  if (is_signed && b.loc != Loc::Const) {
    if (remainder) {
      // x rem -1 is 0; the hardware would fault on the minimum.
      compare_divisor(-1);
      const std::size_t general = a_.jcc_short(Cond::NE);
      // Writes the zero to rdx, where the division leaves its remainder, so both paths meet with
      // the result in one register.
      a_.alu(Alu::Xor, false, Gpr::Rdx, Gpr::Rdx);
      const std::size_t done = a_.jmp_short();
      a_.bind_short(general);
      divide();
      a_.bind_short(done);
      push_gpr(t, Gpr::Rdx);
      return;
    }
    compare_divisor(-1);
    const std::size_t fine = a_.jcc_short(Cond::NE);
    if (wide) {
      // cmp has no 64-bit immediate. The minimum goes to kScratch2 because kScratch may hold the
      // divisor.
      a_.mov_imm(kScratch2, 0x8000000000000000u);
      a_.alu(Alu::Cmp, true, Gpr::Rax, kScratch2);
    } else {
      a_.alu_imm(Alu::Cmp, false, Gpr::Rax, INT32_MIN);
    }
    // Reached with a divisor of -1 only: the minimum traps, while 7 divided by -1 goes on to the
    // division and gives -7.
    a_.jcc(Cond::E, trap(TrapCode::IntegerOverflow));
    a_.bind_short(fine);
  }
  divide();
  push_gpr(t, remainder ? Gpr::Rdx : Gpr::Rax);
}

// Emits one cmp or test and leaves the result in the flags, with no register for it; the entry
// pushed carries only the condition that a later consumer branches on or materialises.
void FunctionCompiler::int_compare(Cond cond, bool wide) {
  Entry b = pop();
  Entry a = pop();
  // The left side of cmp cannot be an immediate: 5 < x is compared as x > 5, so L becomes G.
  if (a.loc == Loc::Const && b.loc != Loc::Const) {
    std::swap(a, b);
    cond = mirror(cond);
  }
  Operand lhs = gpr_operand(a, false);
  Operand rhs = gpr_operand(b, true);
  // cmp accepts one memory operand at most, so the left one is loaded.
  if (lhs.kind == Operand::Kind::Mem && rhs.kind == Operand::Kind::Mem)
    lhs = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(read_gpr(a))), 0, {}};
  if (lhs.kind == Operand::Kind::Reg) {
    const auto l = static_cast<Gpr>(lhs.reg);
    switch (rhs.kind) {
      case Operand::Kind::Reg:
        a_.alu(Alu::Cmp, wide, l, static_cast<Gpr>(rhs.reg));
        break;
      case Operand::Kind::Imm:
        // test of a register with itself sets the zero flag just as a comparison with 0 does, and
        // needs no immediate.
        if (rhs.imm == 0 && (cond == Cond::E || cond == Cond::NE))
          a_.test(wide, l, l);
        else
          a_.alu_imm(Alu::Cmp, wide, l, rhs.imm);
        break;
      case Operand::Kind::Mem:
        a_.alu(Alu::Cmp, wide, l, rhs.mem);
        break;
    }
  } else if (rhs.kind == Operand::Kind::Reg) {
    a_.alu(Alu::Cmp, wide, lhs.mem, static_cast<Gpr>(rhs.reg));
  } else {
    a_.alu_imm(Alu::Cmp, wide, lhs.mem, rhs.imm);
  }
  // The condition code travels in the register field. Code emitted before the entry is consumed
  // must preserve the flags or materialise them first.
  push(Entry{Loc::Flags, ValueType::I32, false, static_cast<std::uint8_t>(cond), 0, 0});
}

void FunctionCompiler::int_eqz(bool wide) {
  const Entry a = pop();
  if (a.loc == Loc::Flags) {
    // Inverts the pending condition without emitting anything. The two float equality codes are
    // not plain conditions, so they are exchanged for each other. Negating A to BE is right for a
    // NaN too: the comparison was false, BE holds for unordered operands, and eqz gives 1.
    std::uint8_t cc = a.reg;
    if (cc == kFloatEqual)
      cc = kFloatNotEqual;
    else if (cc == kFloatNotEqual)
      cc = kFloatEqual;
    else
      cc = static_cast<std::uint8_t>(negate(static_cast<Cond>(cc)));
    push(Entry{Loc::Flags, ValueType::I32, false, cc, 0, 0});
    return;
  }
  const Operand v = gpr_operand(a, false);
  if (v.kind == Operand::Kind::Reg)
    a_.test(wide, static_cast<Gpr>(v.reg), static_cast<Gpr>(v.reg));
  else
    a_.alu_imm(Alu::Cmp, wide, v.mem, 0);
  push(Entry{Loc::Flags, ValueType::I32, false, static_cast<std::uint8_t>(Cond::E), 0, 0});
}

// bsr and bsf leave the destination alone for a zero source, which then takes
// the width (for bsr 2w-1, since xor with w-1 makes the index a count).
void FunctionCompiler::count_zeros(bool leading, bool wide) {
  const Entry a = pop();
  const Gpr src = read_gpr(a);
  const Gpr dst = unary_destination(src);
  const unsigned bits = wide ? 64 : 32;
  // For a leading count of zero this is 63 or 127, and the xor below makes it 32 or 64: 63 ^ 31 =
  // 32.
  a_.mov_imm(kScratch, leading ? 2 * bits - 1 : bits);
  if (leading)
    a_.bsr(wide, dst, src);
  else
    a_.bsf(wide, dst, src);
  // bsr and bsf set the zero flag for a zero source, so nothing that writes the flags may come
  // between them and this move.
  a_.cmov(Cond::E, wide, dst, kScratch);
  // Turns the index of the top bit into a count: for the i32 1 the index 0 gives 31, and for
  // 0x80000000 the index 31 gives 0.
  if (leading) a_.alu_imm(Alu::Xor, wide, dst, static_cast<std::int32_t>(bits - 1));
  push_gpr(a.type, dst);
}

void FunctionCompiler::emit_clz(const Instruction&, const OpcodeInfo& info) {
  count_zeros(true, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_ctz(const Instruction&, const OpcodeInfo& info) {
  count_zeros(false, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_popcnt(const Instruction&, const OpcodeInfo&) {
  const Entry a = pop();
  const Gpr src = read_gpr(a);
  const Gpr dst = unary_destination(src);
  a_.popcnt(is_wide(a.type), dst, src);
  push_gpr(a.type, dst);
}

void FunctionCompiler::emit_extend(const Instruction&, const OpcodeInfo& info) {
  const Entry a = pop();
  if (info.sign == Sign::S) {
    const Gpr src = read_gpr(a);
    const Gpr dst = unary_destination(src);
    a_.movsxd(dst, src);
    push_gpr(ValueType::I64, dst);
    return;
  }
  // An i32 in a register or a constant is already zero-extended.
  if (a.loc == Loc::Reg || a.loc == Loc::Const) {
    Entry e = a;
    e.type = ValueType::I64;
    push(e);
    return;
  }
  // A local or a slot is still read as an i32 and copied to a register of its own, so the local
  // itself stays as it is.
  push_gpr(ValueType::I64, own_gpr(a));
}

void FunctionCompiler::emit_wrap(const Instruction&, const OpcodeInfo&) {
  const Entry a = pop();
  if (a.loc == Loc::Const) {
    push_const(ValueType::I32, static_cast<std::uint32_t>(a.bits));
    return;
  }
  const Gpr dst = a.loc == Loc::Reg ? static_cast<Gpr>(a.reg) : take_gpr();
  // Moving a register to itself in 32 bits is not a no-op: it clears the upper half, turning
  // 0x100000005 into 5. emit_extend, memory_operand and convert_to_float count on an i32 register
  // being zero-extended.
  if (a.loc == Loc::Reg)
    a_.mov(false, dst, dst);
  else if (in_local_register(a))
    a_.mov(false, dst, local_register(a));
  else
    a_.mov(false, dst, entry_mem(a));
  push_gpr(ValueType::I32, dst);
}

void FunctionCompiler::sign_extend(unsigned bytes, bool wide) {
  const Entry a = pop();
  const Gpr src = read_gpr(a);
  const Gpr dst = unary_destination(src);
  switch (bytes) {
    case 1:
      // With wide false only 32 bits are written and the upper half is cleared: 0x80 becomes
      // 0xFFFFFF80 with zeros above it.
      a_.movsx8(wide, dst, src);
      break;
    case 2:
      a_.movsx16(wide, dst, src);
      break;
    default:
      a_.movsxd(dst, src);
      break;
  }
  push_gpr(a.type, dst);
}

void FunctionCompiler::emit_extend8(const Instruction&, const OpcodeInfo& info) {
  sign_extend(1, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_extend16(const Instruction&, const OpcodeInfo& info) {
  sign_extend(2, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_extend32(const Instruction&, const OpcodeInfo&) { sign_extend(4, true); }

void FunctionCompiler::float_binary(Sse op, bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  // Straight into the local the next instruction sets, canonical as a
  // local.set would make it. The first operand goes there first.
  std::int32_t target = result_local(a.type);
  // In x = y - x, loading y into x's register would destroy the second operand, so the result goes
  // to a register of its own.
  if (target >= 0 && !is_local(a, target) && is_local(b, target)) target = -1;
  Xmm dst;
  if (target >= 0) {
    dst = static_cast<Xmm>(locals_[target].reg);
    load_xmm(dst, a);
  } else {
    dst = own_xmm(a);
  }
  const Operand src = xmm_operand(b);
  if (src.kind == Operand::Kind::Reg)
    a_.sse(op, f64, dst, static_cast<Xmm>(src.reg));
  else
    a_.sse(op, f64, dst, src.mem);
  if (target >= 0) {
    // Only a raw local may keep a raw result. The entry pushed names the local itself, so the
    // local.set that follows finds its value in place and emits nothing.
    if (produced_raw() && !locals_[target].raw) canonicalize(dst, f64);
    push_local(static_cast<std::uint32_t>(target));
    return;
  }
  push_xmm(a.type, dst, produced_raw());
}

// Equal operands differ only for zeros: -0 is the minimum, +0 the maximum. A
// NaN operand gives a NaN made by the hardware from the operands.
void FunctionCompiler::float_min_max(bool is_min, bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  const Xmm dst = own_xmm(a);
  const Xmm other = read_xmm(b);
  a_.ucomis(f64, dst, other);
  OutOfLine& nan = out_of_line(OutOfLine::Kind::MinMaxNan);
  nan.f64 = f64;
  nan.xmm = static_cast<std::uint8_t>(code(dst));
  nan.xmm2 = static_cast<std::uint8_t>(code(other));
  // Parity is tested first because an unordered comparison also sets the zero flag, and a NaN
  // would otherwise take the path for equal operands.
  a_.jcc(Cond::P, nan.entry);
  const std::size_t unequal = a_.jcc_short(Cond::NE);
  // Joining the sign bits settles zeros: -0 or +0 is -0 for the minimum, and the two anded give +0
  // for the maximum. Other equal operands have the same bits, so neither operation changes them.
  a_.logic(is_min ? SseLogic::Or : SseLogic::And, dst, other);
  const std::size_t done = a_.jmp_short();
  a_.bind_short(unequal);
  // Reached only for ordered, unequal operands. The hardware minimum and maximum return their
  // second operand for a NaN or for two zeros, which is why both cases were taken out before.
  a_.sse(is_min ? Sse::Min : Sse::Max, f64, dst, other);
  a_.bind_short(done);
  a_.bind(nan.back);
  push_xmm(a.type, dst, produced_raw());
}

// neg and abs touch only the sign bit, so they observe the payload: a raw
// operand is canonicalised first.
void FunctionCompiler::float_sign(SseLogic op, Constant mask) {
  const Entry a = pop();
  const Xmm x = own_canonical_xmm(a);
  a_.logic(op, x, constant(mask));
  push_xmm(a.type, x);
}

void FunctionCompiler::emit_neg(const Instruction&, const OpcodeInfo& info) {
  const bool f64 = is_wide(operand_type(info));
  float_sign(SseLogic::Xor, f64 ? Constant::SignF64 : Constant::SignF32);
}

void FunctionCompiler::emit_abs(const Instruction&, const OpcodeInfo& info) {
  const bool f64 = is_wide(operand_type(info));
  float_sign(SseLogic::And, f64 ? Constant::AbsF64 : Constant::AbsF32);
}

void FunctionCompiler::emit_sqrt(const Instruction&, const OpcodeInfo& info) {
  const Entry a = pop();
  const Xmm x = own_xmm(a);
  a_.sse(Sse::Sqrt, is_wide(operand_type(info)), x, x);
  push_xmm(a.type, x, produced_raw());
}

void FunctionCompiler::float_round(Round mode, bool f64) {
  const Entry a = pop();
  const Xmm x = own_xmm(a);
  a_.rounds(f64, x, x, mode);
  push_xmm(a.type, x, produced_raw());
}

void FunctionCompiler::emit_ceil(const Instruction&, const OpcodeInfo& info) {
  float_round(Round::Ceil, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_floor(const Instruction&, const OpcodeInfo& info) {
  float_round(Round::Floor, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_trunc(const Instruction&, const OpcodeInfo& info) {
  float_round(Round::Trunc, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_nearest(const Instruction&, const OpcodeInfo& info) {
  float_round(Round::Nearest, is_wide(operand_type(info)));
}

void FunctionCompiler::emit_copysign(const Instruction&, const OpcodeInfo& info) {
  const bool f64 = is_wide(operand_type(info));
  const Entry b = pop();
  const Entry a = pop();
  const Xmm dst = own_canonical_xmm(a);
  // Clears the sign of the magnitude, so that oring in the other operand's sign bit is enough.
  a_.logic(SseLogic::And, dst, constant(f64 ? Constant::AbsF64 : Constant::AbsF32));
  if (b.loc == Loc::Const) {
    // The sign of a constant is known now: for -2.0 the sign mask is ored in, and for 2.0 the
    // cleared sign is already right.
    const bool negative = f64 ? (b.bits >> 63) != 0 : ((b.bits >> 31) & 1) != 0;
    if (negative) a_.logic(SseLogic::Or, dst, constant(f64 ? Constant::SignF64 : Constant::SignF32));
    push_xmm(a.type, dst);
    return;
  }
  // The sign is isolated in the scratch register, which leaves the second operand's register or
  // local unchanged. A raw one is canonicalised first, since its sign bit shows in the result.
  load_xmm(kXmmScratch, b);
  if (b.raw) canonicalize(kXmmScratch, f64);
  a_.logic(SseLogic::And, kXmmScratch, constant(f64 ? Constant::SignF64 : Constant::SignF32));
  a_.logic(SseLogic::Or, dst, kXmmScratch);
  push_xmm(a.type, dst);
}

void FunctionCompiler::float_compare(std::uint8_t condition, bool swap, bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  // With swap set, a < b is emitted as b compared with a. Whichever comes first has to be in a
  // register; the other may stay in memory.
  const Entry& first = swap ? b : a;
  const Entry& second = swap ? a : b;
  const Xmm lhs = read_xmm(first);
  const Operand rhs = xmm_operand(second);
  if (rhs.kind == Operand::Kind::Reg)
    a_.ucomis(f64, lhs, static_cast<Xmm>(rhs.reg));
  else
    a_.ucomis(f64, lhs, rhs.mem);
  push(Entry{Loc::Flags, ValueType::I32, false, condition, 0, 0});
}

void FunctionCompiler::compare(const OpcodeInfo& info, Cond if_signed, Cond if_unsigned,
                               std::uint8_t float_condition, bool swap_floats) {
  const ValueType t = operand_type(info);
  if (is_float(t)) {
    float_compare(float_condition, swap_floats, is_wide(t));
    return;
  }
  int_compare(info.sign == Sign::U ? if_unsigned : if_signed, is_wide(t));
}

// Float comparisons are unordered-false (but ne): ucomis sets CF and ZF
// for unordered operands, so "above" and "above or equal", with the
// operands swapped for less-than, are false for a NaN.
void FunctionCompiler::emit_eq(const Instruction&, const OpcodeInfo& info) {
  // The zero flag alone cannot decide float equality, because ucomis sets it for a NaN as well;
  // hence a condition code of its own.
  compare(info, Cond::E, Cond::E, kFloatEqual, false);
}

void FunctionCompiler::emit_ne(const Instruction&, const OpcodeInfo& info) {
  compare(info, Cond::NE, Cond::NE, kFloatNotEqual, false);
}

void FunctionCompiler::emit_lt(const Instruction&, const OpcodeInfo& info) {
  compare(info, Cond::L, Cond::B, static_cast<std::uint8_t>(Cond::A), true);
}

void FunctionCompiler::emit_gt(const Instruction&, const OpcodeInfo& info) {
  compare(info, Cond::G, Cond::A, static_cast<std::uint8_t>(Cond::A), false);
}

void FunctionCompiler::emit_le(const Instruction&, const OpcodeInfo& info) {
  // For 2.0 <= 3.0 the comparison is 3.0 against 2.0: the carry flag stays clear and AE holds.
  // With a NaN on either side the carry is set and the result is 0.
  compare(info, Cond::LE, Cond::BE, static_cast<std::uint8_t>(Cond::AE), true);
}

void FunctionCompiler::emit_ge(const Instruction&, const OpcodeInfo& info) {
  compare(info, Cond::GE, Cond::AE, static_cast<std::uint8_t>(Cond::AE), false);
}

void FunctionCompiler::emit_eqz(const Instruction&, const OpcodeInfo& info) {
  int_eqz(is_wide(operand_type(info)));
}

void FunctionCompiler::convert_to_float(bool f64, bool from_wide, bool is_signed) {
  const Entry a = pop();
  const ValueType t = f64 ? ValueType::F64 : ValueType::F32;
  const Xmm dst = take_xmm();
  // A fresh register: no dependency on its old contents.
  a_.logic(SseLogic::Xor, dst, dst);
  if (is_signed || !from_wide) {
    // An unsigned i32 is a non-negative i64: its register is zero-extended.
    const Gpr src = read_gpr(a);
    // An unsigned i32 is converted as 64 bits: 0xFFFFFFFF gives 4294967295.0, where a 32-bit
    // conversion would give -1.0.
    a_.cvtsi2s(f64, from_wide || !is_signed, dst, src);
    push_xmm(t, dst);
    return;
  }
  // Unsigned 64-bit: halve values with the top bit set, keeping the lowest
  // bit for the rounding, and double the result.
  const Gpr src = own_gpr(a);
  // Values below 2^63 are the same signed or unsigned and convert directly; a set sign bit marks
  // the others.
  a_.test(true, src, src);
  const std::size_t big = a_.jcc_short(Cond::S);
  a_.cvtsi2s(f64, true, dst, src);
  const std::size_t done = a_.jmp_short();
  a_.bind_short(big);
  a_.mov(true, kScratch, src);
  a_.shift_imm(Shift::Shr, true, kScratch, 1);
  // This overwrites src, which is why the path took a register of its own. For an f64, 2^63 + 1025
  // halves to 2^62 + 512, a tie that would round down; with the lost bit ored in it is 2^62 + 513
  // and rounds up, as the exact value does.
  a_.alu_imm(Alu::And, true, src, 1);
  a_.alu(Alu::Or, true, kScratch, src);
  a_.cvtsi2s(f64, true, dst, kScratch);
  // Doubling changes only the exponent, so it adds no second rounding.
  a_.sse(Sse::Add, f64, dst, dst);
  a_.bind_short(done);
  push_xmm(t, dst);
}

// Float to integer. Trapping forms: NaN is InvalidConversion, a value whose
// truncation is outside the target range IntegerOverflow. The hardware gives
// its "indefinite" value (the signed minimum) for both, so the fast path only
// checks for that value, and the exact bounds are checked out of line.
void FunctionCompiler::truncate(const OpcodeInfo& info, bool saturating) {
  const bool from_f64 = is_wide(operand_type(info));
  const bool to_wide = is_wide(result_type(info));
  const bool is_signed = info.sign == Sign::S;
  const Entry a = pop();
  const Xmm x = read_xmm(a);
  const Gpr dst = take_gpr();
  const ValueType t = to_wide ? ValueType::I64 : ValueType::I32;
  auto record = [&](OutOfLine::Kind kind) -> OutOfLine& {
    OutOfLine& o = out_of_line(kind);
    o.f64 = from_f64;
    o.wide = to_wide;
    o.saturating = saturating;
    o.xmm = static_cast<std::uint8_t>(code(x));
    o.gpr = static_cast<std::uint8_t>(code(dst));
    return o;
  };
  if (is_signed) {
    a_.cvtts2si(from_f64, to_wide, dst, x);
    // Subtracting 1 overflows for the signed minimum alone, so the overflow flag singles out the
    // indefinite value without a wide constant.
    a_.alu_imm(Alu::Cmp, to_wide, dst, 1);
    OutOfLine& o = record(saturating ? OutOfLine::Kind::SatSigned : OutOfLine::Kind::TruncRange);
    // Both bounds are exclusive, and low is the nearest representable value below the minimum: the
    // f64 step there is 2048 and the f32 step 2^40. Only TruncRange reads them.
    if (to_wide) {
      o.low = from_f64 ? double_bits(-9223372036854777856.0) : float_bits(-9223373136366403584.0f);
      o.high = from_f64 ? double_bits(9223372036854775808.0) : float_bits(9223372036854775808.0f);
    } else {
      // An f64 can hold fractions below the minimum: -2147483648.5 still truncates into range, so
      // the bound is -2147483649.0. The next f32 below the minimum is already 256 away.
      o.low = from_f64 ? double_bits(-2147483649.0) : float_bits(-2147483904.0f);
      o.high = from_f64 ? double_bits(2147483648.0) : float_bits(2147483648.0f);
    }
    a_.jcc(Cond::O, o.entry);
    a_.bind(o.back);
    push_gpr(t, dst);
    return;
  }
  if (!to_wide) {
    // Through a 64-bit conversion: exact for every value in range, and the
    // upper half is non-zero for every value out of it.
    a_.cvtts2si(from_f64, true, dst, x);
    a_.mov(true, kScratch, dst);
    // The shift sets the zero flag from the upper half: 5000000000.0 is 0x12A05F200 and leaves 1,
    // while -1.0 and the indefinite value leave more. -0.5 truncates to 0 and passes.
    a_.shift_imm(Shift::Shr, true, kScratch, 32);
    OutOfLine& o = record(saturating ? OutOfLine::Kind::SatU32 : OutOfLine::Kind::TruncFail);
    a_.jcc(Cond::NE, o.entry);
    a_.bind(o.back);
    push_gpr(t, dst);
    return;
  }
  a_.ucomis(from_f64, x, constant(from_f64 ? Constant::TwoTo63F64 : Constant::TwoTo63F32));
  OutOfLine& big = record(OutOfLine::Kind::U64Big);
  // A NaN does not branch here, since unordered sets the carry flag; it converts to the indefinite
  // value, whose sign bit the next test catches.
  a_.jcc(Cond::AE, big.entry);
  a_.cvtts2si(from_f64, true, dst, x);
  a_.test(true, dst, dst);
  // The first record is still used after this one is made, so out_of_line must hand out references
  // that stay valid when another is added.
  OutOfLine& negative = record(saturating ? OutOfLine::Kind::SatZero : OutOfLine::Kind::TruncFail);
  a_.jcc(Cond::S, negative.entry);
  a_.bind(big.back);
  a_.bind(negative.back);
  push_gpr(t, dst);
}

void FunctionCompiler::emit_reinterpret(const Instruction&, const OpcodeInfo& info) {
  const ValueType to = result_type(info);
  const Entry a = pop();
  if (a.loc == Loc::Const) {
    push_const(to, a.bits);
    return;
  }
  if (is_float(to)) {
    if (a.loc == Loc::Reg || in_local_register(a)) {
      const Xmm x = take_xmm();
      a_.movd_to_xmm(is_wide(to), x, read_gpr(a));
      push_xmm(to, x);
      return;
    }
    const Xmm x = take_xmm();
    a_.movs(is_wide(to), x, entry_mem(a));
    push_xmm(to, x);
    return;
  }
  // Reinterpreting a float observes its bits.
  if (a.loc != Loc::Reg && !a.raw && !in_local_register(a)) {
    // A slot that is not raw already holds the final bits, so an integer load of the same bytes is
    // enough.
    const Gpr r = take_gpr();
    a_.mov(is_wide(to), r, entry_mem(a));
    push_gpr(to, r);
    return;
  }
  // A raw value must be canonicalised before its bits become an integer, because from then on
  // nothing marks them as a NaN.
  const Xmm x = own_canonical_xmm(a);
  const Gpr r = take_gpr();
  a_.movd_from_xmm(is_wide(to), r, x);
  push_gpr(to, r);
}

void FunctionCompiler::emit_trunc_to_int(const Instruction&, const OpcodeInfo& info) {
  truncate(info, false);
}

void FunctionCompiler::emit_trunc_sat(const Instruction&, const OpcodeInfo& info) { truncate(info, true); }

void FunctionCompiler::emit_convert(const Instruction&, const OpcodeInfo& info) {
  convert_to_float(is_wide(result_type(info)), is_wide(operand_type(info)), info.sign == Sign::S);
}

// cvtss2sd and cvtsd2ss quiet a signalling NaN, keeping its payload: the
// result is raw.
void FunctionCompiler::emit_promote(const Instruction&, const OpcodeInfo&) {
  const Entry a = pop();
  const Xmm x = own_xmm(a);
  a_.cvt_float(true, x, x);
  push_xmm(ValueType::F64, x, produced_raw());
}

void FunctionCompiler::emit_demote(const Instruction&, const OpcodeInfo&) {
  const Entry a = pop();
  const Xmm x = own_xmm(a);
  a_.cvt_float(false, x, x);
  push_xmm(ValueType::F32, x, produced_raw());
}

// --- out-of-line code ----------------------------------------------------------------

void FunctionCompiler::emit_out_of_line(OutOfLine& o) {
  // The fast path jumps to entry and goes on at back. Each kind must leave its result in the
  // register the fast path would have used, since the code after back does not know which way was
  // taken.
  a_.bind(o.entry);
  const auto x = static_cast<Xmm>(o.xmm);
  const auto r = static_cast<Gpr>(o.gpr);
  switch (o.kind) {
    case OutOfLine::Kind::NanFix:
      a_.movs(o.f64, x, constant(o.f64 ? Constant::NanF64 : Constant::NanF32));
      break;
    case OutOfLine::Kind::MinMaxNan:
      // The sum of two operands is a NaN whenever either is one, whichever side it is on.
      a_.sse(Sse::Add, o.f64, x, static_cast<Xmm>(o.xmm2));
      break;
    case OutOfLine::Kind::TruncRange:
      // Only a NaN is unordered with itself. This has to come before the range checks, because BE
      // also holds for unordered operands and would report an overflow.
      a_.ucomis(o.f64, x, x);
      a_.jcc(Cond::P, trap(TrapCode::InvalidConversion));
      a_.ucomis(o.f64, x, pool_scalar(o.low));
      a_.jcc(Cond::BE, trap(TrapCode::IntegerOverflow));
      a_.ucomis(o.f64, x, pool_scalar(o.high));
      a_.jcc(Cond::AE, trap(TrapCode::IntegerOverflow));
      // A value that passes both checks was the exact minimum after truncation, and the register
      // already holds it.
      break;
    case OutOfLine::Kind::TruncFail:
      // No value in range gets here, so the only question is which trap to raise, and there is no
      // way back.
      a_.ucomis(o.f64, x, x);
      a_.jcc(Cond::P, trap(TrapCode::InvalidConversion));
      a_.jmp(trap(TrapCode::IntegerOverflow));
      return;
    case OutOfLine::Kind::U64Big: {
      a_.movaps(kXmmScratch, x);
      // Moves the range down by 2^63 so that the signed conversion can take it: 2^63 + 2048
      // becomes 2048, and the btc below puts the top bit back to give 0x8000000000000800.
      a_.sse(Sse::Sub, o.f64, kXmmScratch, constant(o.f64 ? Constant::TwoTo63F64 : Constant::TwoTo63F32));
      a_.cvtts2si(o.f64, true, r, kXmmScratch);
      // A negative result here is the indefinite value, which means the input was 2^64 or more.
      a_.test(true, r, r);
      if (o.saturating) {
        const std::size_t fits = a_.jcc_short(Cond::NS);
        a_.mov_imm(r, ~std::uint64_t{0});
        a_.jmp(o.back);
        a_.bind_short(fits);
      } else {
        a_.jcc(Cond::S, trap(TrapCode::IntegerOverflow));
      }
      a_.btc_imm(true, r, 63);
      break;
    }
    case OutOfLine::Kind::SatSigned: {
      a_.ucomis(o.f64, x, x);
      const std::size_t nan = a_.jcc_short(Cond::P);
      a_.logic(SseLogic::Xor, kXmmScratch, kXmmScratch);
      a_.ucomis(o.f64, x, kXmmScratch);
      // The register already holds the signed minimum, the right answer for a negative value out
      // of range. For an i32, -3e9 stays at -2147483648 and 3e9 goes on to get 2147483647.
      a_.jcc(Cond::BE, o.back);
      a_.mov_imm(r, o.wide ? 0x7FFFFFFFFFFFFFFFu : 0x7FFFFFFFu);
      a_.jmp(o.back);
      a_.bind_short(nan);
      a_.alu(Alu::Xor, false, r, r);
      break;
    }
    case OutOfLine::Kind::SatU32:
      a_.logic(SseLogic::Xor, kXmmScratch, kXmmScratch);
      a_.ucomis(o.f64, x, kXmmScratch);
      // This stands between the comparison and its jump, so it must not alter the flags, as
      // clearing the register with xor would. BE then keeps the 0 for negative values and for a
      // NaN; the rest saturate to the maximum.
      a_.mov_imm(r, 0);
      a_.jcc(Cond::BE, o.back);
      a_.mov_imm(r, 0xFFFFFFFFu);
      break;
    case OutOfLine::Kind::SatZero:
      // Negative values and NaN both end here, and both saturate to 0; the 32-bit xor clears the
      // whole register.
      a_.alu(Alu::Xor, false, r, r);
      break;
  }
  a_.jmp(o.back);
}

}  // namespace kex::engine::internal::baseline
