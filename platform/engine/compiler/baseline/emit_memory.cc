// The emitters of memory accesses and globals. Every address lands in the
// memory's reservation (a 32-bit address plus a 32-bit offset, and guard pages
// beyond), so an access out of bounds faults and needs no check.
#include "platform/engine/compiler/baseline/function_compiler.h"

namespace kex::engine::internal::baseline {

// Emits two loads: the context's table of globals, then the pointer at 8 * index in it, so global
// 3 is reached through the pointer at byte 24. The operand returned is based on kScratch and holds
// only until kScratch is next written, so callers put their value in another register first and
// make this call an argument of the access itself.
Mem FunctionCompiler::global_cell(std::uint32_t index) {
  uses_context_ = true;
  a_.mov(true, kScratch, Mem::at(kContext, vm_offset::globals));
  a_.mov(true, kScratch, Mem::at(kScratch, static_cast<std::int32_t>(8 * index)));
  return Mem::at(kScratch);
}

void FunctionCompiler::emit_global_get(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t index = in.index;
  const ValueType t = m_.globals[index].type.type;
  if (is_float(t)) {
    const Xmm x = take_xmm();
    a_.movs(is_wide(t), x, global_cell(index));
    push_xmm(t, x);
    return;
  }
  // An integer can be loaded straight into the register of the local the next instruction sets,
  // which saves a move.
  const std::int32_t target = result_local(t);
  const Gpr r = target >= 0 ? static_cast<Gpr>(locals_[target].reg) : take_gpr();
  a_.mov(is_wide(t), r, global_cell(index));
  push_gpr_result(target, t, r);
}

void FunctionCompiler::emit_global_set(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t index = in.index;
  const Entry v = pop();
  const bool w = is_wide(v.type);
  if (is_float(v.type)) {
    if (v.loc == Loc::Const) {
      const Gpr r = take_gpr();
      a_.mov_imm(r, v.bits);
      a_.mov(w, global_cell(index), r);
      return;
    }
    // A raw value is canonicalised before it leaves for the cell, so emit_global_get need not mark
    // what it loads as raw.
    const Xmm x = own_canonical_xmm(v);
    a_.movs(w, global_cell(index), x);
    return;
  }
  const Operand src = gpr_operand(v, true);
  if (src.kind == Operand::Kind::Imm) {
    a_.store_imm(w ? 8 : 4, global_cell(index), src.imm);
    return;
  }
  // There is no move from memory to memory, so a source left in memory is loaded first, before
  // global_cell takes kScratch.
  const Gpr r = src.kind == Operand::Kind::Reg ? static_cast<Gpr>(src.reg) : read_gpr(v);
  a_.mov(w, global_cell(index), r);
}

// The operand returned may rest on kScratch or kScratch2, so a value to be stored must be in
// neither, and the operand must be used before either is written again.
Mem FunctionCompiler::memory_operand(const Entry& address, std::uint32_t offset) {
  uses_memory_ = true;
  if (address.loc == Loc::Const) {
    // Summed in 64 bits: address 0xFFFFFFFF with offset 16 gives 0x10000000F and does not wrap
    // round to 15.
    const std::uint64_t ea = static_cast<std::uint32_t>(address.bits) + std::uint64_t{offset};
    if (ea <= INT32_MAX) return Mem::at(kMemoryBase, static_cast<std::int32_t>(ea));
    a_.mov_imm(kScratch, ea);
    return Mem::indexed(kMemoryBase, kScratch, 0);
  }
  Gpr base;
  if (address.loc == Loc::Reg) {
    base = static_cast<Gpr>(address.reg);
  } else if (in_local_register(address)) {
    base = local_register(address);
  } else {
    // The 32-bit load clears the upper half, so the whole register can be added to the memory
    // base.
    a_.mov(false, kScratch, entry_mem(address));
    base = kScratch;
  }
  // A displacement is a signed 32-bit number: offset 0x80000000 would count as negative, so it is
  // added in a register instead.
  if (offset <= INT32_MAX) return Mem::indexed(kMemoryBase, base, 0, static_cast<std::int32_t>(offset));
  a_.mov_imm(kScratch2, offset);
  a_.alu(Alu::Add, true, kScratch2, base);
  return Mem::indexed(kMemoryBase, kScratch2, 0);
}

// A full-width load the next instruction reads in place, when its address
// needs no scratch register (the consumer may use them).
bool FunctionCompiler::fold_load(const Entry& address, std::uint32_t offset, ValueType t, unsigned width) {
  // i64.load32_u, for one, has width 4 for an 8-byte type and is refused, since a consumer reading
  // in place would read 8 bytes.
  if (width != (is_wide(t) ? 8u : 4u) || offset > INT32_MAX) return false;
  const Instruction* next = peek();
  if (next == nullptr || !consumes_memory(next->op)) return false;
  Entry e{Loc::Mem, t, false, kNoBase, kNoLocal, offset};
  if (address.loc == Loc::Const) {
    const std::uint64_t ea = static_cast<std::uint32_t>(address.bits) + std::uint64_t{offset};
    if (ea > INT32_MAX) return false;
    e.bits = ea;
  } else if (address.loc == Loc::Reg) {
    e.reg = address.reg;
  } else if (in_local_register(address)) {
    e.reg = static_cast<std::uint8_t>(code(local_register(address)));
    e.index = address.index;
  } else {
    // An address in a frame slot would first have to be loaded into a scratch register.
    return false;
  }
  uses_memory_ = true;
  push(e);
  return true;
}

void FunctionCompiler::emit_load(const Instruction& in, const OpcodeInfo& info) {
  const Entry address = pop();
  const ValueType t = result_type(info);
  if (fold_load(address, in.offset, t, info.width)) return;
  if (is_float(t)) {
    const Xmm x = take_xmm();
    a_.movs(is_wide(t), x, memory_operand(address, in.offset));
    push_xmm(t, x);
    return;
  }
  const std::int32_t target = result_local(t);
  // The address register can double as the destination, because the load reads its address before
  // it writes the result.
  const Gpr r = target >= 0               ? static_cast<Gpr>(locals_[target].reg)
                : address.loc == Loc::Reg ? static_cast<Gpr>(address.reg)
                                          : take_gpr();
  const Mem m = memory_operand(address, in.offset);
  const bool wide = is_wide(t);
  const bool sign_extends = info.sign == Sign::S;
  switch (info.width) {
    case 1:
      if (sign_extends)
        a_.movsx8(wide, r, m);
      else
        a_.movzx8(r, m);
      break;
    case 2:
      if (sign_extends)
        a_.movsx16(wide, r, m);
      else
        a_.movzx16(r, m);
      break;
    case 4:
      // A 32-bit move clears the upper half: i32.load and i64.load32_u alike.
      if (sign_extends)
        a_.movsxd(r, m);
      else
        a_.mov(false, r, m);
      break;
    default:
      a_.mov(true, r, m);
      break;
  }
  push_gpr_result(target, t, r);
}

void FunctionCompiler::emit_store(const Instruction& in, const OpcodeInfo& info) {
  const Entry v = pop();
  const Entry address = pop();
  const unsigned width = info.width;
  if (is_float(v.type) && v.loc != Loc::Const) {
    const Xmm x = v.raw ? own_canonical_xmm(v) : read_xmm(v);
    a_.movs(is_wide(v.type), memory_operand(address, in.offset), x);
    return;
  }
  // Integers, and float constants by their bits.
  const bool immediate = width < 8 || fits_int32(static_cast<std::int64_t>(v.bits));
  // An 8-byte store sign-extends its 32-bit immediate: -1 fits, but i64 4294967295 does not and
  // goes through a register.
  if (v.loc == Loc::Const && immediate) {
    a_.store_imm(width, memory_operand(address, in.offset), static_cast<std::int32_t>(v.bits));
    return;
  }
  // The only float to get here is an f64 constant whose bits do not fit; retyped as an i64, it is
  // read into a general register.
  const Gpr r =
      read_gpr(Entry{v.loc, is_float(v.type) ? (is_wide(v.type) ? ValueType::I64 : ValueType::I32) : v.type,
                     false, v.reg, v.index, v.bits});
  a_.store(width, memory_operand(address, in.offset), r);
}

void FunctionCompiler::emit_memory_size(const Instruction&, const OpcodeInfo&) {
  uses_context_ = true;
  const Gpr r = take_gpr();
  a_.mov(true, kScratch, Mem::at(kContext, vm_offset::memory));
  a_.mov(true, r, Mem::at(kScratch, offsetof(VmMemory, size_bytes)));
  // Bytes to pages of 64 KiB: 131072 gives 2.
  a_.shift_imm(Shift::Shr, true, r, 16);
  push_gpr(ValueType::I32, r);
}

void FunctionCompiler::emit_memory_grow(const Instruction&, const OpcodeInfo&) {
  // Nothing is popped or pushed here; the stack effect is left to helper_call.
  helper_call(offsetof(HelperTable, memory_grow), {}, 1, true);
}

}  // namespace kex::engine::internal::baseline
