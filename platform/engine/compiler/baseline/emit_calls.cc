// The emitters of calls: of defined functions, of imports through their
// stubs, through the table, and of the runtime's helpers.
#include "platform/engine/compiler/baseline/function_compiler.h"

namespace kex::engine::internal::baseline {

// Emits calls by popping the operands, spilling what the callee may overwrite, placing the
// arguments, calling, and pushing the results. Wasm calls and runtime helpers follow this same
// path in two methods, which share the argument list and the function below. That function writes
// float locals held in registers to their memory homes before a call and reloads them after it; a
// negative register marks a local that lives in memory.
void FunctionCompiler::save_float_locals(bool restore) {
  if (local_xmm_registers_ == 0) return;
  for (std::uint32_t k = 0; k < locals_.size(); ++k) {
    if (locals_[k].reg < 0 || !is_float(locals_[k].type)) continue;
    const auto x = static_cast<Xmm>(locals_[k].reg);
    if (restore)
      a_.movs(is_wide(locals_[k].type), x, local_mem(k));
    else
      a_.movs(is_wide(locals_[k].type), local_mem(k), x);
  }
}

void FunctionCompiler::call(const FuncType& type, CallKind kind, std::uint32_t target) {
  Entry index;
  // The table index lies on top of the arguments, so it must be popped first.
  if (kind == CallKind::Indirect) index = pop();
  const std::size_t n = type.params.size();
  args_.resize(n);
  // The last argument is on top, so filling from the back restores parameter order.
  for (std::size_t k = n; k > 0; --k) args_[k - 1] = pop();
  // Arguments are observers: raw floats are canonicalised.
  for (Entry& e : args_) {
    if (!e.raw) continue;
    const Xmm x = own_canonical_xmm(e);
    e = Entry{Loc::Reg, e.type, false, static_cast<std::uint8_t>(code(x)), 0, 0};
  }
  spill_caller_saved();
  uses_context_ = true;
  if (kind == CallKind::Indirect) {
    Gpr r;
    if (index.loc == Loc::Reg) {
      r = static_cast<Gpr>(index.reg);
    } else {
      load_gpr(kScratch, index);
      r = kScratch;
    }
    a_.mov(true, kScratch2, Mem::at(kContext, vm_offset::table));
    a_.alu(Alu::Cmp, false, r, Mem::at(kScratch2, offsetof(VmTable, size)));
    a_.jcc(Cond::AE, trap(TrapCode::UndefinedElement));
    a_.mov(true, kScratch2, Mem::at(kScratch2, offsetof(VmTable, entries)));
    // Three times the index here and a scale of 8 below make 24 bytes per entry: index 2 becomes
    // 6, then 48. The index is used as 64 bits, so its upper half must be zero.
    a_.lea(true, kScratch, Mem::indexed(r, r, 1));
    a_.lea(true, kScratch2, Mem::indexed(kScratch2, kScratch, 3));
    a_.alu_imm(Alu::Cmp, true, Mem::at(kScratch2, offsetof(TableEntry, code)), 0);
    a_.jcc(Cond::E, trap(TrapCode::UninitializedElement));
    a_.mov(true, kScratch, Mem::at(kContext, vm_offset::signatures));
    // Fetches the expected signature from a table of four-byte ids indexed by type. kScratch2
    // keeps the entry's address until the call itself.
    a_.mov(false, kScratch, Mem::at(kScratch, static_cast<std::int32_t>(4 * target)));
    a_.alu(Alu::Cmp, false, Mem::at(kScratch2, offsetof(TableEntry, signature)), kScratch);
    a_.jcc(Cond::NE, trap(TrapCode::IndirectCallTypeMismatch));
  }
  const bool result_pointer = results_in_memory(type.results.size());
  ArgAssigner assigner(result_pointer);
  std::array<RegMove, 16> moves;
  std::size_t move_count = 0;
  std::array<std::pair<std::uint32_t, ArgLocation>, 16> loads;
  std::size_t load_count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = args_[k];
    const ArgLocation loc = assigner.next(e.type);
    if (loc.kind == ArgLocation::Kind::Stack) {
      // Stack arguments are stored at once, while their source registers are still intact.
      store_entry(Mem::at(Gpr::Rsp, static_cast<std::int32_t>(loc.stack_offset)), e);
    } else if (e.loc == Loc::Reg) {
      moves[move_count++] = RegMove{e.reg, loc.reg, loc.kind == ArgLocation::Kind::Xmm};
    } else {
      loads[load_count++] = {static_cast<std::uint32_t>(k), loc};
    }
  }
  // Register moves happen together because one argument's target may be another's source. Loads
  // from elsewhere wait until after them, or they could overwrite a register not yet moved.
  parallel_move(std::span(moves.data(), move_count));
  for (std::size_t k = 0; k < load_count; ++k) {
    const Entry& e = args_[loads[k].first];
    const ArgLocation& loc = loads[k].second;
    if (loc.kind == ArgLocation::Kind::Xmm)
      load_xmm(static_cast<Xmm>(loc.reg), e);
    else
      load_gpr(static_cast<Gpr>(loc.reg), e);
  }
  const std::uint32_t stack_bytes = assigner.stack_bytes();
  const std::size_t results = type.results.size();
  // One area serves all calls, so it grows to the largest need. With 16 bytes of stack arguments
  // and three results it takes 40, the results starting at rsp + 16.
  call_area_ = std::max<std::uint32_t>(
      call_area_, stack_bytes + (result_pointer ? static_cast<std::uint32_t>(8 * results) : 0));
  if (result_pointer) a_.lea(true, Gpr::Rsi, Mem::at(Gpr::Rsp, static_cast<std::int32_t>(stack_bytes)));
  save_float_locals(false);
  if (kind == CallKind::Indirect) {
    a_.mov(true, Gpr::Rdi, Mem::at(kScratch2, offsetof(TableEntry, context)));
    a_.call(Mem::at(kScratch2, offsetof(TableEntry, code)));
  } else {
    a_.mov(true, Gpr::Rdi, kContext);
    const std::size_t field = a_.call_rel32();
    const CodeSymbol symbol = kind == CallKind::Import ? CodeSymbol{CodeSymbol::Kind::Stub, target}
                                                       : CodeSymbol{CodeSymbol::Kind::Function, target};
    // The -4 is there because the distance counts from the end of the four-byte field, not its
    // start.
    relocations_.push_back(CodeRelocation{static_cast<std::uint32_t>(field), symbol, -4});
  }
  save_float_locals(true);
  release_temps();
  if (results == 1) {
    const ValueType t = type.results[0];
    if (is_float(t)) {
      xmms_.hold_temp(code(Xmm::X0));
      push_xmm(t, Xmm::X0);
    } else {
      gprs_.hold_temp(code(Gpr::Rax));
      // A 32-bit move onto itself clears the upper half of rax.
      if (!is_wide(t)) a_.mov(false, Gpr::Rax, Gpr::Rax);
      push_gpr(t, Gpr::Rax);
    }
  } else if (results >= 2) {
    for (std::size_t k = 0; k < results; ++k) {
      a_.mov(true, kScratch, Mem::at(Gpr::Rsp, static_cast<std::int32_t>(stack_bytes + 8 * k)));
      // The slot number is the current stack depth, so it must be read before push_slot adds the
      // entry.
      a_.mov(true, slot(static_cast<std::uint32_t>(stack_.size())), kScratch);
      push_slot(type.results[k]);
    }
  }
}

void FunctionCompiler::helper_call(std::size_t helper, std::span<const std::uint32_t> immediates,
                                   unsigned operands, bool result) {
  args_.resize(operands);
  for (std::size_t k = operands; k > 0; --k) args_[k - 1] = pop();
  spill_caller_saved();
  std::array<RegMove, 8> moves;
  std::size_t move_count = 0;
  std::size_t next = 1;
  // Argument 0 is the context, then come the immediates, then the operands. For memory_init the
  // operands take arguments 2 to 4. Immediates are written only after the moves, since their
  // registers may still hold operands.
  next += immediates.size();
  for (const Entry& e : args_) {
    if (e.loc == Loc::Reg)
      moves[move_count++] = RegMove{e.reg, static_cast<std::uint8_t>(code(kIntegerArguments[next])), false};
    ++next;
  }
  parallel_move(std::span(moves.data(), move_count));
  next = 1;
  for (std::uint32_t imm : immediates) a_.mov_imm(kIntegerArguments[next++], imm);
  for (const Entry& e : args_) {
    if (e.loc != Loc::Reg) load_gpr(kIntegerArguments[next], e);
    ++next;
  }
  uses_context_ = true;
  a_.mov(true, Gpr::Rdi, kContext);
  a_.mov(true, Gpr::Rax, Mem::at(kContext, vm_offset::helpers));
  save_float_locals(false);
  a_.call(Mem::at(Gpr::Rax, static_cast<std::int32_t>(helper)));
  save_float_locals(true);
  release_temps();
  if (result) {
    gprs_.hold_temp(code(Gpr::Rax));
    a_.mov(false, Gpr::Rax, Gpr::Rax);
    push_gpr(ValueType::I32, Gpr::Rax);
  }
}

void FunctionCompiler::emit_call(const Instruction& in, const OpcodeInfo&) {
  // Imports come first in the function index space: with three imports, index 2 goes through a
  // stub and index 3 is a direct call.
  const CallKind kind = in.index < m_.imported_funcs ? CallKind::Import : CallKind::Defined;
  call(m_.types[m_.func_types[in.index]], kind, in.index);
}

void FunctionCompiler::emit_call_indirect(const Instruction& in, const OpcodeInfo&) {
  // Here the index names a type, which gives both the call's shape and the signature to check.
  call(m_.types[in.index], CallKind::Indirect, in.index);
}

}  // namespace kex::engine::internal::baseline
