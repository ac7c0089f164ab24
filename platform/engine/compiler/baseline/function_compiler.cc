// The per-function compiler: the instruction walk and its dispatch, the
// choice of registers for locals, parameters, the frame and the prologue.
#include "platform/engine/compiler/baseline/function_compiler.h"

#include "platform/engine/compiler/baseline/baseline.h"

namespace kex::engine::internal::baseline {

namespace {

// What an instruction leaves on top of the stack, for the choice of raw
// locals: a value that never holds bits which must pass unchanged, a copy of
// a local, or anything else.
enum class Produces : std::uint8_t { NotOpaque, Copy, Other };

bool is_canonical_or_number(std::uint64_t bits, bool f64) {
  if (f64)
    return (bits & 0x7FF0000000000000u) != 0x7FF0000000000000u || (bits & 0x000FFFFFFFFFFFFFu) == 0 ||
           bits == kCanonicalNanF64;
  return (bits & 0x7F800000u) != 0x7F800000u || (bits & 0x007FFFFFu) == 0 || bits == kCanonicalNanF32;
}

Produces produces(const Instruction& in) {
  switch (in.op) {
    case Opcode::LocalGet:
    case Opcode::LocalTee:
      return Produces::Copy;
    case Opcode::F32Const:
      return is_canonical_or_number(static_cast<std::uint32_t>(in.constant), false) ? Produces::NotOpaque
                                                                                    : Produces::Other;
    case Opcode::F64Const:
      return is_canonical_or_number(in.constant, true) ? Produces::NotOpaque : Produces::Other;
    // Only the sign changes, or the bits are an integer's: they pass unchanged.
    case Opcode::F32Abs:
    case Opcode::F64Abs:
    case Opcode::F32Neg:
    case Opcode::F64Neg:
    case Opcode::F32Copysign:
    case Opcode::F64Copysign:
    case Opcode::F32ReinterpretI32:
    case Opcode::F64ReinterpretI64:
      return Produces::Other;
    default: {
      const OpcodeInfo& info = opcode_info(in.op);
      const bool float_result = info.result == OperandType::F32 || info.result == OperandType::F64;
      return info.category == Category::Numeric && float_result ? Produces::NotOpaque : Produces::Other;
    }
  }
}

}  // namespace

void FunctionCompiler::emit(const Instruction& in) {
  switch (in.op) {
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, width, feature) \
  case Opcode::Name:                                                                                \
    emit_##family(in, opcode_info(Opcode::Name));                                                   \
    return;
#include "platform/engine/opcodes.def"
  }
}

void FunctionCompiler::parallel_move(std::span<RegMove> moves) {
  std::array<bool, 16> done{};
  std::size_t remaining = moves.size();
  while (remaining > 0) {
    bool progress = false;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (done[i]) continue;
      const RegMove& mv = moves[i];
      bool blocked = false;
      for (std::size_t j = 0; j < moves.size() && !blocked; ++j)
        blocked = j != i && !done[j] && moves[j].xmm == mv.xmm && moves[j].src == mv.dst;
      if (blocked) continue;
      if (mv.src != mv.dst || (!mv.wide && !mv.xmm)) {
        if (mv.xmm)
          a_.movaps(static_cast<Xmm>(mv.dst), static_cast<Xmm>(mv.src));
        else
          a_.mov(mv.wide, static_cast<Gpr>(mv.dst), static_cast<Gpr>(mv.src));
      }
      done[i] = true;
      --remaining;
      progress = true;
    }
    if (progress) continue;
    // Only cycles are left: park one destination's value in the scratch.
    std::size_t i = 0;
    while (done[i]) ++i;
    const RegMove& mv = moves[i];
    const std::uint8_t scratch = static_cast<std::uint8_t>(mv.xmm ? code(kXmmScratch) : code(kScratch));
    if (mv.xmm)
      a_.movaps(kXmmScratch, static_cast<Xmm>(mv.dst));
    else
      a_.mov(true, kScratch, static_cast<Gpr>(mv.dst));
    for (std::size_t j = 0; j < moves.size(); ++j)
      if (!done[j] && moves[j].xmm == mv.xmm && moves[j].src == mv.dst) moves[j].src = scratch;
  }
}

// A first walk over the body weighs each integer local's uses by loop depth;
// the heaviest live in registers for the whole function: callee-saved ones,
// the context's and the memory base's when the function needs neither, and
// in a function that calls nothing some caller-saved ones too.
void FunctionCompiler::choose_local_registers(InstructionReader reader) {
  std::vector<std::uint32_t> weight(locals_.size(), 0);
  // For the raw locals: what the previous instruction left on the stack, and
  // the local.set and local.tee that copy one float local to another.
  const bool raw_locals = config_.nan_canonicalization;
  for (std::size_t k = type_.params.size(); k < locals_.size(); ++k)
    locals_[k].raw = raw_locals && is_float(locals_[k].type);
  Produces produced = Produces::Other;
  std::uint32_t produced_local = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> copies;
  std::vector<bool> loops;
  unsigned depth = 0;
  bool calls = false, context = false, memory = false;
  std::uint32_t call_weight = 0;
  auto weigh = [&depth](std::uint32_t& w) {
    w = std::min<std::uint32_t>(w + (1u << std::min(2 * depth, 20u)), 1u << 30);
  };
  while (true) {
    auto next = reader.next();
    if (!next) return;  // the main walk reports it
    const Opcode op = next->op;
    if (raw_locals) {
      const bool writes = op == Opcode::LocalSet || op == Opcode::LocalTee;
      if (writes && locals_[next->index].raw) {
        if (produced == Produces::Copy)
          copies.emplace_back(next->index, produced_local);
        else if (produced == Produces::Other)
          locals_[next->index].raw = false;
      }
      produced = produces(*next);
      produced_local = next->index;
    }
    switch (op) {
      case Opcode::Block:
      case Opcode::If:
        loops.push_back(false);
        continue;
      case Opcode::Loop:
        loops.push_back(true);
        ++depth;
        continue;
      case Opcode::End:
        if (loops.empty()) break;
        if (loops.back()) --depth;
        loops.pop_back();
        continue;
      case Opcode::LocalGet:
      case Opcode::LocalSet:
      case Opcode::LocalTee:
        weigh(weight[next->index]);
        continue;
      case Opcode::Call:
      case Opcode::CallIndirect:
      case Opcode::MemoryGrow:
        calls = context = true;
        weigh(call_weight);
        continue;
      case Opcode::GlobalGet:
      case Opcode::GlobalSet:
      case Opcode::MemorySize:
        context = true;
        continue;
      default:
        switch (opcode_info(op).category) {
          case Category::Load:
          case Category::Store:
            memory = true;
            break;
          case Category::Bulk:
            calls = context = true;
            weigh(call_weight);
            break;
          default:
            break;
        }
        continue;
    }
    break;
  }
  choose_raw_locals(copies);
  Gpr candidates[8];
  std::size_t candidate_count = 0;
  for (Gpr r : {Gpr::Rbx, Gpr::R12, Gpr::R13}) candidates[candidate_count++] = r;
  if (!context) candidates[candidate_count++] = kContext;
  if (!memory) candidates[candidate_count++] = kMemoryBase;
  if (!calls)
    for (Gpr r : {Gpr::R9, Gpr::R8, Gpr::Rdi}) candidates[candidate_count++] = r;

  // The heaviest locals of one class, by insertion into `chosen`.
  auto pick = [&](bool floats, std::size_t limit, std::uint32_t threshold, std::uint32_t* chosen) {
    std::size_t count = 0;
    for (std::uint32_t k = 0; k < locals_.size(); ++k) {
      if (is_float(locals_[k].type) != floats || weight[k] < threshold) continue;
      std::size_t at = count < limit ? count++ : limit;
      while (at > 0 && weight[chosen[at - 1]] < weight[k]) {
        if (at < limit) chosen[at] = chosen[at - 1];
        --at;
      }
      if (at < limit) chosen[at] = k;
    }
    return count;
  };
  std::uint32_t chosen[8];
  const std::size_t count = pick(false, candidate_count, 3, chosen);
  for (std::size_t k = 0; k < count; ++k) {
    const Gpr r = candidates[k];
    locals_[chosen[k]].reg = static_cast<std::int8_t>(code(r));
    local_registers_ |= bit(r);
    gprs_.dedicate(code(r));
  }
  // Float locals take xmm8 up: every register is caller-saved, so each call
  // saves and restores them, which pays where they are used more than calls
  // are made.
  std::uint32_t chosen_floats[6];
  const std::size_t float_count =
      pick(true, 6, std::max<std::uint32_t>(3, 2 * call_weight + 1), chosen_floats);
  for (std::size_t k = 0; k < float_count; ++k) {
    const unsigned r = 8 + static_cast<unsigned>(k);
    locals_[chosen_floats[k]].reg = static_cast<std::int8_t>(r);
    local_xmm_registers_ |= static_cast<std::uint16_t>(1u << r);
    xmms_.dedicate(r);
  }
}

// A copy keeps a local raw only if its source is: settled by dropping the
// raw mark along the copies until nothing changes. A long chain of copies in
// an unlucky order would take a pass per link, so past a few passes every
// local that takes a copy is simply not raw.
void FunctionCompiler::choose_raw_locals(std::span<const std::pair<std::uint32_t, std::uint32_t>> copies) {
  constexpr int kPasses = 4;
  for (int pass = 0; pass <= kPasses; ++pass) {
    bool changed = false;
    for (const auto& [to, from] : copies) {
      if (!locals_[to].raw || locals_[from].raw) continue;
      locals_[to].raw = false;
      changed = true;
    }
    if (!changed) return;
  }
  for (const auto& copy : copies) locals_[copy.first].raw = false;
}

// Parameters to where they live: frame slots first (only reading argument
// registers), then the registers of locals, which may be other parameters'
// argument registers, as one parallel move.
void FunctionCompiler::store_parameters() {
  if (results_in_memory(type_.results.size())) a_.mov(true, Mem::at(Gpr::Rbp, kResultPointerDisp), Gpr::Rsi);
  std::array<RegMove, 16> moves;
  std::size_t move_count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ArgAssigner assigner(results_in_memory(type_.results.size()));
    for (std::uint32_t k = 0; k < type_.params.size(); ++k) {
      const ValueType t = type_.params[k];
      const ArgLocation loc = assigner.next(t);
      const bool in_register = locals_[k].reg >= 0;
      const Mem incoming = Mem::at(Gpr::Rbp, static_cast<std::int32_t>(16 + loc.stack_offset));
      if (pass == 0 && !in_register) {
        switch (loc.kind) {
          case ArgLocation::Kind::Gpr:
            a_.mov(is_wide(t), local_mem(k), static_cast<Gpr>(loc.reg));
            break;
          case ArgLocation::Kind::Xmm:
            a_.movs(is_wide(t), local_mem(k), static_cast<Xmm>(loc.reg));
            break;
          case ArgLocation::Kind::Stack:
            a_.mov(is_wide(t), kScratch, incoming);
            a_.mov(is_wide(t), local_mem(k), kScratch);
            break;
        }
      } else if (pass == 0 && loc.kind == ArgLocation::Kind::Gpr) {
        // An i32 parameter's upper half is undefined: its 32-bit move clears it.
        moves[move_count++] = RegMove{loc.reg, static_cast<std::uint8_t>(locals_[k].reg), false, is_wide(t)};
      } else if (pass == 0 && loc.kind == ArgLocation::Kind::Xmm) {
        moves[move_count++] = RegMove{loc.reg, static_cast<std::uint8_t>(locals_[k].reg), true};
      } else if (pass == 1 && in_register && loc.kind == ArgLocation::Kind::Stack) {
        if (is_float(t))
          a_.movs(is_wide(t), static_cast<Xmm>(locals_[k].reg), incoming);
        else
          a_.mov(is_wide(t), static_cast<Gpr>(locals_[k].reg), incoming);
      }
    }
    if (pass == 0) parallel_move(std::span(moves.data(), move_count));
  }
}

void FunctionCompiler::zero_locals(std::uint32_t from) {
  const auto count = static_cast<std::uint32_t>(locals_.size() - from);
  std::uint32_t in_frame = 0;
  for (std::uint32_t k = from; k < locals_.size(); ++k) {
    if (locals_[k].reg < 0) {
      ++in_frame;
      continue;
    }
    if (is_float(locals_[k].type))
      a_.logic(SseLogic::Xor, static_cast<Xmm>(locals_[k].reg), static_cast<Xmm>(locals_[k].reg));
    else
      a_.alu(Alu::Xor, false, static_cast<Gpr>(locals_[k].reg), static_cast<Gpr>(locals_[k].reg));
  }
  if (in_frame == 0) return;
  a_.alu(Alu::Xor, false, Gpr::Rax, Gpr::Rax);
  if (count <= 16) {
    for (std::uint32_t k = from; k < locals_.size(); ++k)
      if (locals_[k].reg < 0) a_.mov(true, local_mem(k), Gpr::Rax);
    return;
  }
  // The parameters are where they live by now; rax and the scratches are free.
  a_.lea(true, kScratch, local_mem(static_cast<std::uint32_t>(locals_.size() - 1)));
  a_.mov_imm(kScratch2, count);
  Label loop;
  a_.bind(loop);
  a_.mov(true, Mem::at(kScratch), Gpr::Rax);
  a_.alu_imm(Alu::Add, true, kScratch, 8);
  a_.alu_imm(Alu::Sub, false, kScratch2, 1);
  a_.jcc(Cond::NE, loop);
}

Result<MachineCode, Error> FunctionCompiler::compile() {
  InstructionReader reader(m_.body_bytes(body_), body_.begin, config_.features);
  const std::vector<LocalDecl> decls = KEX_TRY(reader.read_locals());
  for (ValueType t : type_.params) locals_.push_back(LocalInfo{t, 0});
  for (const LocalDecl& d : decls) locals_.insert(locals_.end(), d.count, LocalInfo{d.type, 0});
  for (std::size_t k = 0; k < locals_.size(); ++k)
    locals_[k].disp = -(kFrameHeader + static_cast<std::int32_t>(8 * (k + 1)));
  slot_base_ = -(kFrameHeader + static_cast<std::int32_t>(8 * locals_.size()));
  local_refs_.assign(locals_.size(), 0);
  choose_local_registers(reader);
  const std::size_t body_size = body_.end - body_.begin;
  stack_.reserve(64);
  controls_.reserve(16);
  a_.reserve(kPrologueRoom + body_size * 4 + 64);
  for (std::size_t k = 0; k < kPrologueRoom; ++k) a_.byte(0xCC);

  store_parameters();
  zero_locals(static_cast<std::uint32_t>(type_.params.size()));

  Control function;
  function.kind = Control::Kind::Function;
  function.results = type_.results;
  controls_.push_back(function);

  reader_ = &reader;
  std::size_t skip_depth = 0;
  while (!controls_.empty()) {
    auto next = next_instruction();
    if (!next) return Err(std::move(next).error());
    const Instruction& in = *next;
    if (dead_) {
      if (in.op == Opcode::Block || in.op == Opcode::Loop || in.op == Opcode::If) {
        ++skip_depth;
        continue;
      }
      if (skip_depth > 0) {
        if (in.op == Opcode::End) --skip_depth;
        continue;
      }
      if (in.op != Opcode::End && in.op != Opcode::Else) continue;
    }
    if (flags_live_ && !consumes_flags(in.op)) materialize_flags();
    if (!stack_.empty() && stack_.back().loc == Loc::Mem && !consumes_memory(in.op))
      panic("baseline: a folded load without its consumer");
    emit(in);
    release_temps();
  }
  return finish();
}

Result<MachineCode, Error> FunctionCompiler::finish() {
  a_.bind(return_label_);
  // The first walk promised these registers to locals.
  if ((uses_context_ && (local_registers_ & bit(kContext)) != 0) ||
      (uses_memory_ && (local_registers_ & bit(kMemoryBase)) != 0))
    panic("baseline: a local's register is needed for the context or the memory");
  std::uint16_t used = local_registers_;
  if (uses_context_) used |= bit(kContext);
  if (uses_memory_) used |= bit(kMemoryBase);
  std::uint8_t saved = 0;
  for (unsigned k = 0; k < 5; ++k)
    if ((used & bit(kSaved[k])) != 0) saved |= static_cast<std::uint8_t>(1u << k);
  for (unsigned k = 0; k < 5; ++k)
    if ((saved >> k) & 1) a_.mov(true, kSaved[k], Mem::at(Gpr::Rbp, -8 * static_cast<std::int32_t>(k + 1)));
  a_.leave();
  a_.ret();

  for (OutOfLine& o : ool_) emit_out_of_line(o);
  for (std::size_t c = 0; c < 16; ++c) {
    if (!traps_[c].is_used()) continue;
    a_.bind(traps_[c]);
    a_.ud1(static_cast<std::uint8_t>(c));
  }
  Label stack_trap;
  a_.bind(stack_trap);
  a_.ud1(static_cast<std::uint8_t>(TrapCode::StackExhausted));

  const std::uint64_t frame_bytes = kFrameHeader + 8 * (locals_.size() + max_slots_) + call_area_;
  const std::uint64_t frame = (frame_bytes + 15) / 16 * 16;
  if (frame > 0x7FFFFFF0u) return Err(Error::text("function frame exceeds the code generator's limit"));

  // The prologue, ending where the body starts.
  Assembler p(kPrologueRoom);
  p.push(Gpr::Rbp);
  p.mov(true, Gpr::Rbp, Gpr::Rsp);
  p.mov(true, kScratch, Mem::at(Gpr::Rdi, vm_offset::stack_limit));
  p.lea(true, Gpr::Rax, Mem::at(Gpr::Rsp, -static_cast<std::int32_t>(frame)));
  p.alu(Alu::Cmp, true, Gpr::Rax, Mem::at(kScratch));
  p.reserve(6);
  p.byte(0x0F);
  p.byte(0x82);
  const std::size_t jb_field = p.size();
  p.put32(0);
  p.mov(true, Gpr::Rsp, Gpr::Rax);
  for (unsigned k = 0; k < 5; ++k)
    if ((saved >> k) & 1) p.mov(true, Mem::at(Gpr::Rbp, -8 * static_cast<std::int32_t>(k + 1)), kSaved[k]);
  if (uses_context_) p.mov(true, kContext, Gpr::Rdi);
  if (uses_memory_) p.mov(true, kMemoryBase, Mem::at(Gpr::Rdi, vm_offset::memory_base));
  if (p.size() > kPrologueRoom) panic("baseline: prologue exceeds its room");
  const std::size_t start = kPrologueRoom - p.size();
  const std::size_t field = start + jb_field;
  p.patch32(jb_field, static_cast<std::uint32_t>(stack_trap.bound - static_cast<std::int32_t>(field + 4)));
  std::memcpy(a_.data() + start, p.data(), p.size());

  // Constants, 16-byte aligned within the routine (which the image builder
  // places at a 16-byte boundary).
  a_.reserve(16);
  while ((a_.size() - start) % 16 != 0) a_.byte(0xCC);
  for (PoolEntry& e : pool_) {
    if (!e.vector) continue;
    a_.reserve(16);
    a_.bind(e.label);
    a_.put64(e.low);
    a_.put64(e.high);
  }
  for (PoolEntry& e : pool_) {
    if (e.vector) continue;
    a_.reserve(8);
    a_.bind(e.label);
    a_.put64(e.low);
  }
  if (a_.size() > 0x7FFFFFFFu) return Err(Error::text("function code exceeds the code generator's limit"));

  MachineCode out;
  out.bytes.assign(a_.data() + start, a_.data() + a_.size());
  out.relocations = std::move(relocations_);
  for (CodeRelocation& r : out.relocations) r.offset -= static_cast<std::uint32_t>(start);
  return out;
}

Result<MachineCode, Error> compile_function(const Module& module, std::uint32_t function_index,
                                            const Config& config) {
  return FunctionCompiler(module, function_index, config).compile();
}

}  // namespace kex::engine::internal::baseline
