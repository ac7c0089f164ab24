// The emitters of control flow, the operand stack and locals: blocks, loops,
// ifs and branches, whose edges carry values in the frame slots of their
// depths; drop and select; local.get, local.set and local.tee.
#include "platform/engine/compiler/baseline/function_compiler.h"

namespace kex::engine::internal::baseline {

void FunctionCompiler::emit_unreachable(const Instruction&, const OpcodeInfo&) {
  a_.ud1(static_cast<std::uint8_t>(TrapCode::Unreachable));
  enter_dead();
}

void FunctionCompiler::emit_nop(const Instruction&, const OpcodeInfo&) {}

// Opens a construct whose parameters are the top of the stack. Below them
// nothing stays in a register, so every path through the construct leaves
// those entries as they were; a loop's or an if's parameters go to their
// own slots too, where every edge back or into the else arm finds them.
Control& FunctionCompiler::open(Control::Kind kind, const Instruction& in, bool settle_params) {
  const BlockSignature sig = block_signature(m_.types, in.block);
  const auto base = static_cast<std::uint32_t>(stack_.size() - sig.params.size());
  spill_below(base);
  if (settle_params)
    for (std::uint32_t d = base; d < stack_.size(); ++d) settle(d);
  Control c;
  c.kind = kind;
  c.base = base;
  c.params = sig.params;
  c.results = sig.results;
  controls_.push_back(c);
  return controls_.back();
}

void FunctionCompiler::emit_block(const Instruction& in, const OpcodeInfo&) {
  open(Control::Kind::Block, in, false);
}

void FunctionCompiler::emit_loop(const Instruction& in, const OpcodeInfo&) {
  a_.bind(open(Control::Kind::Loop, in, true).label);
}

void FunctionCompiler::emit_if(const Instruction& in, const OpcodeInfo&) {
  // Settling parameters may canonicalise, which clobbers the flags.
  if (flags_live_ && !block_signature(m_.types, in.block).params.empty()) materialize_flags();
  Entry cond = pop();
  preserve_flags_ = cond.loc == Loc::Flags;
  Control& c = open(Control::Kind::If, in, true);
  preserve_flags_ = false;
  branch_on(cond, false, c.else_label);
}

void FunctionCompiler::emit_else(const Instruction&, const OpcodeInfo&) {
  Control& c = controls_.back();
  if (!dead_) {
    emit_edge(c);
    a_.jmp(c.label);
  }
  a_.bind(c.else_label);
  reset_stack(c.base);
  // On the else path the parameters are still in their slots.
  for (ValueType t : c.params) push_slot(t);
  c.else_seen = true;
  dead_ = false;
}

void FunctionCompiler::emit_end(const Instruction&, const OpcodeInfo&) {
  Control& c = controls_.back();
  if (c.kind == Control::Kind::Function) {
    if (!dead_) emit_return_values();
    controls_.pop_back();
    return;
  }
  bool reached = !dead_;
  // A block nobody branches to continues with its stack as it is.
  const bool merge = c.kind == Control::Kind::If || (c.kind == Control::Kind::Block && c.label.is_used());
  if (merge) {
    if (!dead_) emit_edge(c);
    if (c.kind == Control::Kind::If && !c.else_seen) {
      // The missing else passes the parameters, in their slots, on as
      // results: it starts where the then-arm ends.
      a_.bind(c.else_label);
      reached = true;
    }
    reached = reached || c.label.is_used();
    a_.bind(c.label);
    reset_stack(c.base);
    for (ValueType t : c.results) push_slot(t);
  }
  dead_ = !reached;
  if (dead_) reset_stack(c.base);
  controls_.pop_back();
}

// Moves the values a branch to `target` carries to where the target expects
// them. Changes no state: on a conditional branch the values stay live on the
// other path.
void FunctionCompiler::emit_edge(const Control& target) {
  if (target.kind == Control::Kind::Function) {
    emit_return_values();
    return;
  }
  const std::size_t n = target.branch_types().size();
  const std::size_t height = stack_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = stack_[height - n + k];
    const auto depth = static_cast<std::uint32_t>(target.base + k);
    if (e.loc == Loc::Slot && e.index == depth && !e.raw) continue;
    if (e.raw) {
      load_xmm(kXmmScratch, e);
      canonicalize(kXmmScratch, is_wide(e.type));
      a_.movs(is_wide(e.type), slot(depth), kXmmScratch);
    } else {
      store_entry(slot(depth), e);
    }
  }
}

void FunctionCompiler::emit_return_values() {
  const std::size_t m = type_.results.size();
  const std::size_t height = stack_.size();
  if (m == 1) {
    const Entry& e = stack_[height - 1];
    if (is_float(e.type)) {
      load_xmm(Xmm::X0, e);
      if (e.raw) canonicalize(Xmm::X0, is_wide(e.type));
    } else {
      load_gpr(Gpr::Rax, e);
    }
    return;
  }
  if (m == 0) return;
  a_.mov(true, kScratch, Mem::at(Gpr::Rbp, kResultPointerDisp));
  for (std::size_t k = 0; k < m; ++k)
    store_result(Mem::at(kScratch, static_cast<std::int32_t>(8 * k)), stack_[height - m + k]);
}

void FunctionCompiler::emit_return(const Instruction&, const OpcodeInfo&) {
  emit_return_values();
  a_.jmp(return_label_);
  enter_dead();
}

void FunctionCompiler::jump_to(Control& target) {
  a_.jmp(target.kind == Control::Kind::Function ? return_label_ : target.label);
}

void FunctionCompiler::branch(std::uint32_t depth) {
  Control& target = label(depth);
  emit_edge(target);
  jump_to(target);
  enter_dead();
}

void FunctionCompiler::emit_br(const Instruction& in, const OpcodeInfo&) { branch(in.index); }

void FunctionCompiler::emit_br_if(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t depth = in.index;
  Entry cond = pop();
  Control& target = label(depth);
  if (target.kind != Control::Kind::Function && target.branch_types().empty()) {
    branch_on(cond, true, target.label);
    return;
  }
  Label skip;
  branch_on(cond, false, skip);
  emit_edge(target);
  jump_to(target);
  a_.bind(skip);
}

void FunctionCompiler::emit_br_table(const Instruction& in, const OpcodeInfo&) {
  const Entry index = pop();
  const std::span<const std::uint32_t> targets = reader_->br_table_targets();
  if (targets.empty()) {
    branch(in.index);
    return;
  }
  const Gpr r = own_gpr(index);
  const auto count = static_cast<std::uint32_t>(targets.size());
  a_.alu_imm(Alu::Cmp, false, r, static_cast<std::int32_t>(count));
  a_.mov_imm(kScratch2, count);
  a_.cmov(Cond::AE, false, r, kScratch2);
  Label table;
  a_.lea(true, kScratch, Mem::rip_label(table));
  a_.movsxd(kScratch2, Mem::indexed(kScratch, r, 2));
  a_.alu(Alu::Add, true, kScratch, kScratch2);
  a_.jmp(kScratch);
  // One edge per distinct label, each moving the values its target takes.
  if (stub_stamp_.size() < controls_.size()) {
    stub_stamp_.resize(controls_.size(), 0);
    stub_offset_.resize(controls_.size(), 0);
  }
  ++stamp_;
  auto edge = [&](std::uint32_t depth) {
    if (stub_stamp_[depth] != stamp_) {
      stub_stamp_[depth] = stamp_;
      stub_offset_[depth] = static_cast<std::int32_t>(a_.size());
      Control& target = label(depth);
      emit_edge(target);
      jump_to(target);
    }
  };
  for (std::uint32_t t : targets) edge(t);
  edge(in.index);
  a_.align(4, 0xCC);
  a_.bind(table);
  a_.reserve(4 * (targets.size() + 1));
  for (std::uint32_t t : targets) a_.put32(static_cast<std::uint32_t>(stub_offset_[t] - table.bound));
  a_.put32(static_cast<std::uint32_t>(stub_offset_[in.index] - table.bound));
  enter_dead();
}

// --- variables and memory ---------------------------------------------------------

void FunctionCompiler::emit_drop(const Instruction&, const OpcodeInfo&) { pop(); }

void FunctionCompiler::emit_local_get(const Instruction& in, const OpcodeInfo&) { push_local(in.index); }

// A raw local takes a raw value as it is; any other local is canonical.
void FunctionCompiler::store_local(std::uint32_t index, const Entry& v) {
  const bool canonicalize_now = v.raw && !locals_[index].raw;
  if (locals_[index].reg >= 0 && is_float(v.type)) {
    const auto x = static_cast<Xmm>(locals_[index].reg);
    load_xmm(x, v);
    if (canonicalize_now) canonicalize(x, is_wide(v.type));
    return;
  }
  if (locals_[index].reg >= 0) {
    load_gpr(static_cast<Gpr>(locals_[index].reg), v);
    return;
  }
  if (canonicalize_now) {
    const Xmm x = own_canonical_xmm(v);
    a_.movs(is_wide(v.type), local_mem(index), x);
    return;
  }
  store_entry(local_mem(index), v);
}

void FunctionCompiler::emit_local_set(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t index = in.index;
  const Entry v = pop();
  if (v.loc == Loc::Local && v.index == index) return;
  detach_local(index);
  store_local(index, v);
}

void FunctionCompiler::emit_local_tee(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t index = in.index;
  Entry v = pop();
  if (v.loc == Loc::Local && v.index == index) {
    push(v);
    return;
  }
  detach_local(index);
  if (v.loc == Loc::Reg) {
    if (v.raw && !locals_[index].raw) {
      canonicalize(static_cast<Xmm>(v.reg), is_wide(v.type));
      v.raw = false;
    }
    store_local(index, v);
    push(v);
    return;
  }
  // Canonical once, for the local and the stack alike.
  if (v.raw && !locals_[index].raw) {
    const Entry canonical{Loc::Reg, v.type, false, static_cast<std::uint8_t>(code(own_canonical_xmm(v))),
                          0,        0};
    store_local(index, canonical);
    push(canonical);
    return;
  }
  store_local(index, v);
  if (v.loc == Loc::Const) {
    push(v);
    return;
  }
  push_local(index);
}

void FunctionCompiler::emit_select(const Instruction&, const OpcodeInfo&) {
  Entry cond = pop();
  const Entry second = pop();
  const Entry first = pop();
  const ValueType t = first.type;
  if (is_float(t)) {
    // Both raw: the result is raw too. One raw: it is canonicalised here,
    // the other may be bits that must pass unchanged.
    const bool canonicalize_first = first.raw && !second.raw;
    const bool canonicalize_second = second.raw && !first.raw;
    if (cond.loc == Loc::Flags && (canonicalize_first || canonicalize_second)) {
      push(cond);
      materialize_flags();
      cond = pop();
    }
    preserve_flags_ = cond.loc == Loc::Flags;
    const Xmm dst = canonicalize_first ? own_canonical_xmm(first) : own_xmm(first);
    Operand other;
    if (canonicalize_second)
      other = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(own_canonical_xmm(second))), 0, {}};
    else
      other = xmm_operand(second);
    const Cond c = condition_flags(cond);
    preserve_flags_ = false;
    const std::size_t skip = a_.jcc_short(c);
    if (other.kind == Operand::Kind::Reg)
      a_.movaps(dst, static_cast<Xmm>(other.reg));
    else
      a_.movs(is_wide(t), dst, other.mem);
    a_.bind_short(skip);
    push_xmm(t, dst, first.raw && second.raw);
    return;
  }
  preserve_flags_ = cond.loc == Loc::Flags;
  const Gpr dst = own_gpr(first);
  Operand other = gpr_operand(second, false);
  const Cond c = condition_flags(cond);
  preserve_flags_ = false;
  if (other.kind == Operand::Kind::Reg)
    a_.cmov(negate(c), is_wide(t), dst, static_cast<Gpr>(other.reg));
  else
    a_.cmov(negate(c), is_wide(t), dst, other.mem);
  push_gpr(t, dst);
}

}  // namespace kex::engine::internal::baseline
