// The single-pass compiler of one function body: its state, operand stack,
// register cache and frame. The emitters, one per family of opcodes.def, sit
// in files by family (emit_control, emit_numeric, emit_memory, emit_calls,
// emit_bulk); the dispatch in function_compiler.cc expands the rows into
// calls of them, so a row whose emitter is missing does not compile.
//
// The operand stack is virtual: each entry is a register, a constant, a
// reference to a local, a frame slot (one per stack depth) or the processor
// flags of a comparison not yet consumed. Code is emitted as instructions are
// read, with one instruction of lookahead; values move to memory only when
// registers run out, at calls, and at control-flow joins, where every value
// carried is in the frame slot of its depth. Entries below a block's base are
// never in registers inside it, so every path through the block leaves them
// as they were.
//
// Registers: r14 holds the context and r15 the memory base when the function
// needs them; the most used integer locals, chosen by a first walk over the
// body, live in callee-saved registers for the whole function; r10, r11 and
// xmm15 are scratch; operand values take the rest of the caller-saved ones.
// An i32 in a register always has its upper half clear, so it serves as an
// address as it is.
//
// Frame, from rbp down: the save area of the callee-saved registers the
// function uses (rbx, r12..r15), the result pointer, the locals, the operand
// slots, and at the bottom the area for outgoing stack arguments and
// multi-value results. Its size is only known at the end, so the prologue is
// written last, into room left before the body.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/engine/compiler/baseline/assembler.h"
#include "platform/engine/compiler/baseline/native_abi.h"
#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/module.h"
#include "platform/engine/internal/opcode.h"
#include "support/panic.h"
#include "support/result.h"

namespace kex::engine::internal::baseline {

constexpr Gpr kContext = Gpr::R14;
constexpr Gpr kMemoryBase = Gpr::R15;
constexpr Gpr kScratch = Gpr::R11;
constexpr Gpr kScratch2 = Gpr::R10;
constexpr Xmm kXmmScratch = Xmm::X15;

constexpr std::uint16_t bit(Gpr r) { return static_cast<std::uint16_t>(1u << code(r)); }
// The registers operand values live in: caller-saved, minus the scratches.
constexpr std::uint16_t kGprPool = bit(Gpr::Rax) | bit(Gpr::Rcx) | bit(Gpr::Rdx) | bit(Gpr::Rsi) |
                                   bit(Gpr::Rdi) | bit(Gpr::R8) | bit(Gpr::R9);
constexpr std::uint16_t kXmmPool = 0x7FFF;

// Callee-saved registers by save slot: [rbp - 8 * (k + 1)].
constexpr Gpr kSaved[5] = {Gpr::Rbx, Gpr::R12, Gpr::R13, Gpr::R14, Gpr::R15};
constexpr std::int32_t kResultPointerDisp = -48;
constexpr std::int32_t kFrameHeader = 48;
// Room for the prologue, written once the frame size is known.
constexpr std::size_t kPrologueRoom = 96;
// Local references live only this close to the top of the stack, so that a
// local.set never scans far.
constexpr std::size_t kLocalWindow = 16;

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kTemp = 0xFFFFFFFE;

// Conditions beyond the processor's: float equality needs two flags.
constexpr std::uint8_t kFloatEqual = 16;
constexpr std::uint8_t kFloatNotEqual = 17;

// Mem: a load not yet made, whose memory operand the next instruction reads
// in place (`add r, [mem]`, `mulsd x, [mem]`). Only pushed when that next
// instruction is one which does, so nothing can run between the load's place
// and its consumer. The address register stays held by the entry: an
// operand's as a register, a local's as a reference to the local.
enum class Loc : std::uint8_t { Reg, Const, Local, Slot, Flags, Mem };

constexpr std::uint8_t kNoBase = 0xFF;
constexpr std::uint32_t kNoLocal = 0xFFFFFFFF;

struct Entry {
  Loc loc = Loc::Const;
  ValueType type = ValueType::I32;
  // A float that a NaN-producing operation made and nothing canonicalised
  // yet; only ever set with canonicalisation on.
  bool raw = false;
  std::uint8_t reg = 0;     // Reg: register code; Flags: condition; Mem: address register or kNoBase
  std::uint32_t index = 0;  // Local: local index; Slot: the depth whose slot holds it;
                            // Mem: the local whose register is the address, or kNoLocal
  std::uint64_t bits = 0;   // Const; Mem: the displacement from the memory base
  // Mem: the address register is an operand's, held by this entry.
  bool holds_address() const { return loc == Loc::Mem && reg != kNoBase && index == kNoLocal; }
};

struct Control {
  enum class Kind : std::uint8_t { Function, Block, Loop, If };
  Kind kind = Kind::Block;
  bool else_seen = false;
  std::uint32_t base = 0;  // stack height below the parameters
  std::span<const ValueType> params;
  std::span<const ValueType> results;
  Label label;  // block, if: the end; loop: the header; function: the epilogue
  Label else_label;
  // The values a branch to this label carries.
  std::span<const ValueType> branch_types() const { return kind == Kind::Loop ? params : results; }
};

struct LocalInfo {
  ValueType type = ValueType::I32;
  std::int32_t disp = 0;
  std::int8_t reg = -1;  // the register it lives in for the whole function, or -1: its frame slot
  // A float local that never holds bits which must pass unchanged (only
  // results of NaN-producing operations and conversions, constants that are
  // not NaNs with a payload, and copies of such locals): its value counts
  // as raw, written as it is and canonicalised where it is observed, so an
  // accumulation in a loop is not canonicalised at every step.
  bool raw = false;
};

// Code placed after the function's body, reached by a conditional jump and
// returning to `back` (or ending in a trap).
struct OutOfLine {
  enum class Kind : std::uint8_t {
    NanFix,      // xmm := canonical NaN
    MinMaxNan,   // xmm := xmm + xmm2
    TruncRange,  // the conversion gave its minimum: trap unless the source was in range
    TruncFail,   // trap: invalid if NaN, else overflow
    U64Big,      // unsigned 64-bit conversion of a source >= 2^63
    SatSigned,   // saturate after a signed conversion gave its minimum
    SatU32,      // saturate an unsigned 32-bit conversion
    SatZero,     // gpr := 0
  };
  Kind kind = Kind::NanFix;
  bool f64 = false;
  bool wide = false;
  bool saturating = false;
  std::uint8_t xmm = 0;
  std::uint8_t xmm2 = 0;
  std::uint8_t gpr = 0;
  std::uint64_t low = 0, high = 0;  // TruncRange: exclusive bounds, as bits of the source type
  Label entry;
  Label back;
};

struct PoolEntry {
  std::uint64_t low = 0, high = 0;
  bool vector = false;  // 16 bytes, 16-byte aligned
  Label label;
};

enum class Constant : std::uint8_t {
  NanF32,
  NanF64,
  AbsF32,
  AbsF64,
  SignF32,
  SignF64,
  TwoTo63F32,
  TwoTo63F64,
  Count
};

struct Operand {
  enum class Kind : std::uint8_t { Reg, Imm, Mem } kind = Kind::Reg;
  std::uint8_t reg = 0;
  std::int32_t imm = 0;
  Mem mem;
};

inline bool fits_int32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// One class of registers, general or xmm: the stack depth whose value each
// holds (or kTemp: the current instruction's, or kFree), which of the pool
// are free, and which the current instruction holds.
struct RegisterFile {
  explicit RegisterFile(std::uint16_t registers) : pool(registers), free(registers) {
    std::fill(std::begin(owner), std::end(owner), kFree);
  }
  static std::uint16_t mask(unsigned r) { return static_cast<std::uint16_t>(1u << r); }
  bool any_free() const { return (free & pool) != 0; }
  // A free register of the pool, for the current instruction.
  unsigned take() {
    const auto r = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(free & pool)));
    hold_temp(r);
    return r;
  }
  void hold_temp(unsigned r) {
    free &= static_cast<std::uint16_t>(~mask(r));
    temp |= mask(r);
    owner[r] = kTemp;
  }
  void hold(unsigned r, std::uint32_t depth) {
    owner[r] = depth;
    temp &= static_cast<std::uint16_t>(~mask(r));
  }
  void release(unsigned r) {
    owner[r] = kFree;
    free |= mask(r);
    temp &= static_cast<std::uint16_t>(~mask(r));
  }
  void release_temps() {
    for (unsigned m = temp; m != 0; m &= m - 1) owner[std::countr_zero(m)] = kFree;
    free |= temp;
    temp = 0;
  }
  // Out of the pool for good: a local lives in it.
  void dedicate(unsigned r) {
    pool &= static_cast<std::uint16_t>(~mask(r));
    free &= static_cast<std::uint16_t>(~mask(r));
  }
  // The least deep stack entry held in a register of the pool, or kTemp.
  std::uint32_t deepest() const {
    std::uint32_t depth = kTemp;
    for (unsigned m = pool; m != 0; m &= m - 1) depth = std::min(depth, owner[std::countr_zero(m)]);
    return depth;
  }
  // Calls f(depth) for each stack entry below `height` held in the pool.
  template <typename F>
  void for_each_held_below(std::uint32_t height, F f) const {
    for (unsigned m = pool; m != 0; m &= m - 1) {
      const std::uint32_t depth = owner[std::countr_zero(m)];
      if (depth < height) f(depth);
    }
  }

  std::uint32_t owner[16];
  std::uint16_t pool, free, temp = 0;
};

class FunctionCompiler {
 public:
  FunctionCompiler(const Module& m, std::uint32_t function_index, const Config& config)
      : m_(m), config_(config), type_(m.types[m.func_types[function_index]]) {
    std::fill(std::begin(constants_), std::end(constants_), nullptr);
    body_ = m.bodies[function_index - m.imported_funcs];
  }

  Result<MachineCode, Error> compile();

 private:
  // --- registers ----------------------------------------------------------

  RegisterFile& registers_of(const Entry& e) { return is_float(e.type) ? xmms_ : gprs_; }
  Gpr take_gpr() { return static_cast<Gpr>(take(gprs_)); }
  Xmm take_xmm() { return static_cast<Xmm>(take(xmms_)); }
  // With none free, the register held longest (the deepest on the stack)
  // goes to its slot.
  unsigned take(RegisterFile& file) {
    if (!file.any_free()) {
      const std::uint32_t depth = file.deepest();
      if (depth == kTemp) panic("baseline: every register is in use by one instruction");
      spill(depth);
    }
    return file.take();
  }
  // Takes a particular register for this instruction, moving its value away.
  void claim_gpr(Gpr r) {
    const unsigned c = code(r);
    const std::uint32_t depth = gprs_.owner[c];
    if (depth == kTemp) return;
    if (depth != kFree) {
      if ((gprs_.free & gprs_.pool & ~RegisterFile::mask(c)) != 0) {
        gprs_.hold_temp(c);
        const Gpr moved = take_gpr();
        a_.mov(true, moved, r);
        stack_[depth].reg = static_cast<std::uint8_t>(code(moved));
        gprs_.hold(code(moved), depth);
      } else {
        spill(depth);
      }
    }
    gprs_.hold_temp(c);
  }
  void free_register(const Entry& e) { registers_of(e).release(e.reg); }
  // Registers the finished instruction used and did not leave on the stack.
  void release_temps() {
    gprs_.release_temps();
    xmms_.release_temps();
    if (address_local_ != kNoLocal) --local_refs_[address_local_];
    address_local_ = kNoLocal;
  }

  // --- the operand stack ---------------------------------------------------

  Mem slot(std::uint32_t depth) {
    max_slots_ = std::max(max_slots_, depth + 1);
    return Mem::at(Gpr::Rbp, slot_base_ - static_cast<std::int32_t>(8 * (depth + 1)));
  }
  Mem local_mem(std::uint32_t index) const { return Mem::at(Gpr::Rbp, locals_[index].disp); }
  // Where a Local or Slot entry is in memory; not for locals in registers.
  Mem entry_mem(const Entry& e) {
    if (e.loc == Loc::Mem) {
      const auto disp = static_cast<std::int32_t>(e.bits);
      if (e.reg == kNoBase) return Mem::at(kMemoryBase, disp);
      return Mem::indexed(kMemoryBase, static_cast<Gpr>(e.reg), 0, disp);
    }
    return e.loc == Loc::Local ? local_mem(e.index) : slot(e.index);
  }
  // The register of a local kept in one, if the entry is such a local.
  bool in_local_register(const Entry& e) const { return e.loc == Loc::Local && locals_[e.index].reg >= 0; }
  Gpr local_register(const Entry& e) const { return static_cast<Gpr>(locals_[e.index].reg); }
  Xmm local_xmm(const Entry& e) const { return static_cast<Xmm>(locals_[e.index].reg); }

  void push(Entry e) {
    const std::size_t height = stack_.size();
    if (height >= kLocalWindow && stack_[height - kLocalWindow].loc == Loc::Local)
      local_to_slot(static_cast<std::uint32_t>(height - kLocalWindow));
    const auto depth = static_cast<std::uint32_t>(height);
    switch (e.loc) {
      case Loc::Reg:
        registers_of(e).hold(e.reg, depth);
        break;
      case Loc::Local:
        ++local_refs_[e.index];
        break;
      case Loc::Flags:
        flags_live_ = true;
        break;
      case Loc::Slot:
        e.index = depth;
        break;
      case Loc::Mem:
        if (e.holds_address()) gprs_.hold(e.reg, depth);
        if (e.index != kNoLocal) ++local_refs_[e.index];
        break;
      case Loc::Const:
        break;
    }
    stack_.push_back(e);
  }
  void push_gpr(ValueType t, Gpr r) {
    push(Entry{Loc::Reg, t, false, static_cast<std::uint8_t>(code(r)), 0, 0});
  }
  void push_xmm(ValueType t, Xmm r, bool raw = false) {
    push(Entry{Loc::Reg, t, raw, static_cast<std::uint8_t>(code(r)), 0, 0});
  }
  void push_const(ValueType t, std::uint64_t bits) { push(Entry{Loc::Const, t, false, 0, 0, bits}); }
  void push_slot(ValueType t) { push(Entry{Loc::Slot, t, false, 0, 0, 0}); }
  // A float result of a NaN-producing operation.
  bool produced_raw() const { return config_.nan_canonicalization; }

  // The top entry; a register it holds stays reserved until the instruction ends.
  Entry pop() {
    Entry e = stack_.back();
    stack_.pop_back();
    switch (e.loc) {
      case Loc::Reg:
        registers_of(e).hold_temp(e.reg);
        break;
      case Loc::Local:
        --local_refs_[e.index];
        break;
      case Loc::Flags:
        flags_live_ = false;
        break;
      case Loc::Mem:
        // The address stays as it is until the instruction ends: a local's
        // reference holds off a result written straight into that local.
        if (e.holds_address()) gprs_.hold_temp(e.reg);
        if (e.index != kNoLocal) address_local_ = e.index;
        break;
      case Loc::Const:
      case Loc::Slot:
        break;
    }
    return e;
  }
  // Drops entries down to `height`.
  void reset_stack(std::size_t height) {
    while (stack_.size() > height) {
      const Entry& e = stack_.back();
      if (e.loc == Loc::Reg) free_register(e);
      if (e.holds_address()) gprs_.release(e.reg);
      if (e.loc == Loc::Local || (e.loc == Loc::Mem && e.index != kNoLocal)) --local_refs_[e.index];
      if (e.loc == Loc::Flags) flags_live_ = false;
      stack_.pop_back();
    }
  }

  void spill(std::uint32_t depth) {
    Entry& e = stack_[depth];
    if (e.loc == Loc::Mem) {
      store_entry(slot(depth), e);
      if (e.holds_address()) gprs_.release(e.reg);
      if (e.index != kNoLocal) --local_refs_[e.index];
      e.loc = Loc::Slot;
      e.index = depth;
      return;
    }
    if (is_float(e.type))
      a_.movs(is_wide(e.type), slot(depth), static_cast<Xmm>(e.reg));
    else
      a_.mov(is_wide(e.type), slot(depth), static_cast<Gpr>(e.reg));
    free_register(e);
    e.loc = Loc::Slot;
    e.index = depth;
  }
  void local_to_slot(std::uint32_t depth) {
    Entry& e = stack_[depth];
    store_entry(slot(depth), e);
    --local_refs_[e.index];
    e.loc = Loc::Slot;
    e.index = depth;
  }
  // Turns the entry at `depth` into a canonical value in its own slot.
  void settle(std::uint32_t depth) {
    Entry& e = stack_[depth];
    switch (e.loc) {
      case Loc::Local:
        local_to_slot(depth);
        [[fallthrough]];
      case Loc::Slot:
        if (!e.raw) return;
        a_.movs(is_wide(e.type), kXmmScratch, slot(depth));
        canonicalize(kXmmScratch, is_wide(e.type));
        a_.movs(is_wide(e.type), slot(depth), kXmmScratch);
        break;
      case Loc::Reg:
        if (e.raw) canonicalize(static_cast<Xmm>(e.reg), is_wide(e.type));
        spill(depth);
        break;
      case Loc::Const:
        store_entry(slot(depth), e);
        break;
      case Loc::Mem:
        spill(depth);
        break;
      case Loc::Flags:
        panic("baseline: flags below the top of the stack");
    }
    e.loc = Loc::Slot;
    e.index = depth;
    e.raw = false;
  }
  // Below `height`, nothing stays in a register or refers to a local.
  void spill_below(std::size_t height) {
    spill_registers_below(static_cast<std::uint32_t>(height));
    const std::size_t from = stack_.size() > kLocalWindow ? stack_.size() - kLocalWindow : 0;
    for (std::size_t d = from; d < height; ++d)
      if (stack_[d].loc == Loc::Local) local_to_slot(static_cast<std::uint32_t>(d));
  }
  void spill_registers_below(std::uint32_t height) {
    const auto to_slot = [this](std::uint32_t depth) { spill(depth); };
    gprs_.for_each_held_below(height, to_slot);
    xmms_.for_each_held_below(height, to_slot);
  }
  void spill_caller_saved() { spill_registers_below(kTemp); }
  // Before local `index` changes, entries that refer to it take its value.
  void detach_local(std::uint32_t index) {
    if (local_refs_[index] == 0) return;
    const std::size_t from = stack_.size() > kLocalWindow ? stack_.size() - kLocalWindow : 0;
    for (std::size_t d = stack_.size(); d > from; --d) {
      const Entry& e = stack_[d - 1];
      if (e.loc == Loc::Local && e.index == index) local_to_slot(static_cast<std::uint32_t>(d - 1));
    }
  }

  // --- values into registers ------------------------------------------------

  void load_constant(Gpr dst, std::uint64_t bits) {
    if (bits == 0 && !preserve_flags_)
      a_.alu(Alu::Xor, false, dst, dst);
    else
      a_.mov_imm(dst, bits);
  }
  void load_gpr(Gpr dst, const Entry& e) {
    const bool w = is_wide(e.type);
    switch (e.loc) {
      case Loc::Reg:
        if (e.reg != code(dst)) a_.mov(true, dst, static_cast<Gpr>(e.reg));
        return;
      case Loc::Const:
        load_constant(dst, e.bits);
        return;
      case Loc::Local:
        if (in_local_register(e)) {
          if (local_register(e) != dst) a_.mov(true, dst, local_register(e));
          return;
        }
        a_.mov(w, dst, entry_mem(e));
        return;
      case Loc::Slot:
      case Loc::Mem:
        a_.mov(w, dst, entry_mem(e));
        return;
      case Loc::Flags:
        panic("baseline: unmaterialised flags");
    }
  }
  // A register holding the value, not to be written.
  Gpr read_gpr(const Entry& e) {
    if (e.loc == Loc::Reg) return static_cast<Gpr>(e.reg);
    if (in_local_register(e)) return local_register(e);
    const Gpr r = take_gpr();
    load_gpr(r, e);
    return r;
  }
  // A register holding the value that the instruction may overwrite.
  Gpr own_gpr(const Entry& e) {
    if (e.loc == Loc::Reg) return static_cast<Gpr>(e.reg);
    const Gpr r = take_gpr();
    load_gpr(r, e);
    return r;
  }
  bool is_temp(Gpr r) const { return gprs_.owner[code(r)] == kTemp; }
  bool fits_immediate(const Entry& e) const {
    return !is_wide(e.type) || fits_int32(static_cast<std::int64_t>(e.bits));
  }
  Operand gpr_operand(const Entry& e, bool allow_immediate) {
    switch (e.loc) {
      case Loc::Reg:
        return Operand{Operand::Kind::Reg, e.reg, 0, {}};
      case Loc::Const:
        if (allow_immediate && fits_immediate(e))
          return Operand{Operand::Kind::Imm, 0, static_cast<std::int32_t>(e.bits), {}};
        return Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(read_gpr(e))), 0, {}};
      case Loc::Local:
        if (in_local_register(e))
          return Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(local_register(e))), 0, {}};
        return Operand{Operand::Kind::Mem, 0, 0, entry_mem(e)};
      case Loc::Slot:
      case Loc::Mem:
        return Operand{Operand::Kind::Mem, 0, 0, entry_mem(e)};
      case Loc::Flags:
        break;
    }
    panic("baseline: unmaterialised flags");
  }

  void load_xmm(Xmm dst, const Entry& e) {
    const bool f64 = is_wide(e.type);
    switch (e.loc) {
      case Loc::Reg:
        if (e.reg != code(dst)) a_.movaps(dst, static_cast<Xmm>(e.reg));
        return;
      case Loc::Const:
        if (e.bits == 0)
          a_.logic(SseLogic::Xor, dst, dst);
        else
          a_.movs(f64, dst, pool_scalar(e.bits));
        return;
      case Loc::Local:
        if (in_local_register(e)) {
          if (local_xmm(e) != dst) a_.movaps(dst, local_xmm(e));
          return;
        }
        [[fallthrough]];
      case Loc::Slot:
      case Loc::Mem:
        a_.movs(f64, dst, entry_mem(e));
        return;
      case Loc::Flags:
        break;
    }
    panic("baseline: flags as a float");
  }
  Xmm read_xmm(const Entry& e) {
    if (e.loc == Loc::Reg) return static_cast<Xmm>(e.reg);
    if (in_local_register(e)) return local_xmm(e);
    const Xmm r = take_xmm();
    load_xmm(r, e);
    return r;
  }
  Xmm own_xmm(const Entry& e) {
    if (e.loc == Loc::Reg) return static_cast<Xmm>(e.reg);
    const Xmm r = take_xmm();
    load_xmm(r, e);
    return r;
  }
  // The value in a register the instruction owns, canonical when it was raw.
  Xmm own_canonical_xmm(const Entry& e) {
    const Xmm x = own_xmm(e);
    if (e.raw) canonicalize(x, is_wide(e.type));
    return x;
  }
  Operand xmm_operand(const Entry& e) {
    switch (e.loc) {
      case Loc::Reg:
        return Operand{Operand::Kind::Reg, e.reg, 0, {}};
      case Loc::Const:
        return Operand{Operand::Kind::Mem, 0, 0, pool_scalar(e.bits)};
      case Loc::Local:
        if (in_local_register(e))
          return Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(local_xmm(e))), 0, {}};
        [[fallthrough]];
      case Loc::Slot:
      case Loc::Mem:
        return Operand{Operand::Kind::Mem, 0, 0, entry_mem(e)};
      case Loc::Flags:
        break;
    }
    panic("baseline: flags as a float");
  }

  // Stores the value's own bytes (4 or 8) to `dst`; changes no state and no
  // flags.
  void store_entry(const Mem& dst, const Entry& e) {
    const bool w = is_wide(e.type);
    switch (e.loc) {
      case Loc::Reg:
        if (is_float(e.type))
          a_.movs(w, dst, static_cast<Xmm>(e.reg));
        else
          a_.mov(w, dst, static_cast<Gpr>(e.reg));
        return;
      case Loc::Const:
        if (fits_immediate(e)) {
          a_.store_imm(w ? 8 : 4, dst, static_cast<std::int32_t>(e.bits));
        } else {
          a_.mov_imm(kScratch, e.bits);
          a_.mov(true, dst, kScratch);
        }
        return;
      case Loc::Local:
        if (in_local_register(e)) {
          if (is_float(e.type))
            a_.movs(w, dst, local_xmm(e));
          else
            a_.mov(w, dst, local_register(e));
          return;
        }
        [[fallthrough]];
      case Loc::Slot:
      case Loc::Mem:
        a_.mov(w, kScratch, entry_mem(e));
        a_.mov(w, dst, kScratch);
        return;
      case Loc::Flags:
        break;
    }
    panic("baseline: storing flags");
  }
  // Stores the value zero-extended to 8 bytes, canonical; uses r10 and xmm15.
  void store_result(const Mem& dst, const Entry& e) {
    if (is_float(e.type) && (e.raw || e.loc == Loc::Reg || in_local_register(e))) {
      Xmm x = e.loc == Loc::Reg ? static_cast<Xmm>(e.reg) : in_local_register(e) ? local_xmm(e) : kXmmScratch;
      if (x == kXmmScratch) load_xmm(x, e);
      if (e.raw) {
        if (x != kXmmScratch) a_.movaps(kXmmScratch, x);
        x = kXmmScratch;
        canonicalize(x, is_wide(e.type));
      }
      a_.movd_from_xmm(is_wide(e.type), kScratch2, x);
      a_.mov(true, dst, kScratch2);
      return;
    }
    switch (e.loc) {
      case Loc::Reg:
        a_.mov(true, dst, static_cast<Gpr>(e.reg));
        return;
      case Loc::Const:
        if (fits_int32(static_cast<std::int64_t>(e.bits))) {
          a_.store_imm(8, dst, static_cast<std::int32_t>(e.bits));
        } else {
          a_.mov_imm(kScratch2, e.bits);
          a_.mov(true, dst, kScratch2);
        }
        return;
      case Loc::Local:
        if (in_local_register(e)) {
          a_.mov(true, dst, local_register(e));
          return;
        }
        [[fallthrough]];
      case Loc::Slot:
      case Loc::Mem:
        a_.mov(is_wide(e.type), kScratch2, entry_mem(e));
        a_.mov(true, dst, kScratch2);
        return;
      case Loc::Flags:
        break;
    }
    panic("baseline: storing flags");
  }

  // --- flags ----------------------------------------------------------------

  void materialize_flags() {
    const std::uint8_t cc = stack_.back().reg;
    stack_.pop_back();
    flags_live_ = false;
    preserve_flags_ = true;
    const Gpr r = take_gpr();
    preserve_flags_ = false;
    if (cc == kFloatEqual) {
      a_.setcc(Cond::E, r);
      a_.setcc(Cond::NP, kScratch);
      a_.and8(r, kScratch);
    } else if (cc == kFloatNotEqual) {
      a_.setcc(Cond::NE, r);
      a_.setcc(Cond::P, kScratch);
      a_.or8(r, kScratch);
    } else {
      a_.setcc(static_cast<Cond>(cc), r);
    }
    a_.movzx8(r, r);
    push_gpr(ValueType::I32, r);
  }
  // The instructions whose emitters read a Mem second operand in place. No
  // integer division: its checks would read the operand apart from the divide.
  static constexpr bool reads_memory_operand(std::string_view family, OperandType type) {
    const bool is_float = type == OperandType::F32 || type == OperandType::F64;
    return family == "add" || family == "sub" || family == "mul" || family == "bitwise_and" ||
           family == "bitwise_or" || family == "bitwise_xor" || family == "eq" || family == "ne" ||
           family == "lt" || family == "gt" || family == "le" || family == "ge" ||
           (is_float && family == "div");
  }
  static bool consumes_memory(Opcode op) {
    switch (op) {
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, width, feature) \
  case Opcode::Name:                                                                                \
    return reads_memory_operand(#family, OperandType::p1);
#include "platform/engine/opcodes.def"
    }
    return false;
  }
  static bool consumes_flags(Opcode op) {
    return op == Opcode::BrIf || op == Opcode::If || op == Opcode::Select || op == Opcode::I32Eqz ||
           op == Opcode::Drop;
  }
  void jump_flags(std::uint8_t cc, bool when, Label& target) {
    if (cc < 16) {
      const auto c = static_cast<Cond>(cc);
      a_.jcc(when ? c : negate(c), target);
      return;
    }
    const bool equal = (cc == kFloatEqual) == when;
    if (equal) {
      const std::size_t skip = a_.jcc_short(Cond::P);
      a_.jcc(Cond::E, target);
      a_.bind_short(skip);
    } else {
      a_.jcc(Cond::NE, target);
      a_.jcc(Cond::P, target);
    }
  }
  // Jumps to `target` when the i32 condition is (`when`) non-zero.
  void branch_on(const Entry& cond, bool when, Label& target) {
    switch (cond.loc) {
      case Loc::Flags:
        jump_flags(cond.reg, when, target);
        return;
      case Loc::Const:
        if ((static_cast<std::uint32_t>(cond.bits) != 0) == when) a_.jmp(target);
        return;
      case Loc::Reg:
        a_.test(false, static_cast<Gpr>(cond.reg), static_cast<Gpr>(cond.reg));
        break;
      case Loc::Local:
        if (in_local_register(cond)) {
          a_.test(false, local_register(cond), local_register(cond));
          break;
        }
        [[fallthrough]];
      case Loc::Slot:
      case Loc::Mem:
        a_.alu_imm(Alu::Cmp, false, entry_mem(cond), 0);
        break;
    }
    a_.jcc(when ? Cond::NE : Cond::E, target);
  }
  // The condition as processor flags: `test` for a value, or the pending
  // comparison. Two-flag float conditions become a value first.
  Cond condition_flags(Entry& cond) {
    if (cond.loc == Loc::Flags && cond.reg < 16) return static_cast<Cond>(cond.reg);
    if (cond.loc == Loc::Flags) {
      push(cond);
      materialize_flags();
      cond = pop();
    }
    const Gpr r = read_gpr(cond);
    a_.test(false, r, r);
    return Cond::NE;
  }

  // --- constants, traps, out-of-line code ---------------------------------------

  Mem pool_scalar(std::uint64_t bits) {
    pool_.push_back(PoolEntry{bits, 0, false, {}});
    return Mem::rip_label(pool_.back().label);
  }
  Mem constant(Constant c) {
    PoolEntry*& entry = constants_[static_cast<std::size_t>(c)];
    if (entry == nullptr) {
      switch (c) {
        case Constant::NanF32:
          pool_.push_back(PoolEntry{kCanonicalNanF32, 0, false, {}});
          break;
        case Constant::NanF64:
          pool_.push_back(PoolEntry{kCanonicalNanF64, 0, false, {}});
          break;
        case Constant::AbsF32:
          pool_.push_back(PoolEntry{0x7FFFFFFF7FFFFFFFu, 0x7FFFFFFF7FFFFFFFu, true, {}});
          break;
        case Constant::AbsF64:
          pool_.push_back(PoolEntry{0x7FFFFFFFFFFFFFFFu, 0x7FFFFFFFFFFFFFFFu, true, {}});
          break;
        case Constant::SignF32:
          pool_.push_back(PoolEntry{0x8000000080000000u, 0x8000000080000000u, true, {}});
          break;
        case Constant::SignF64:
          pool_.push_back(PoolEntry{0x8000000000000000u, 0x8000000000000000u, true, {}});
          break;
        case Constant::TwoTo63F32:
          pool_.push_back(PoolEntry{0x5F000000u, 0, false, {}});
          break;
        case Constant::TwoTo63F64:
          pool_.push_back(PoolEntry{0x43E0000000000000u, 0, false, {}});
          break;
        case Constant::Count:
          break;
      }
      entry = &pool_.back();
    }
    return Mem::rip_label(entry->label);
  }
  Label& trap(TrapCode code) { return traps_[static_cast<std::size_t>(code)]; }
  OutOfLine& out_of_line(OutOfLine::Kind kind) {
    ool_.push_back(OutOfLine{});
    ool_.back().kind = kind;
    return ool_.back();
  }
  void canonicalize(Xmm x, bool f64) {
    a_.ucomis(f64, x, x);
    OutOfLine& o = out_of_line(OutOfLine::Kind::NanFix);
    o.xmm = static_cast<std::uint8_t>(code(x));
    o.f64 = f64;
    a_.jcc(Cond::P, o.entry);
    a_.bind(o.back);
  }
  void emit_out_of_line(OutOfLine& o);

  // --- the instruction stream -----------------------------------------------------

  Result<Instruction, Error> next_instruction() {
    if (!lookahead_) return reader_->next();
    Result<Instruction, Error> next = std::move(*lookahead_);
    lookahead_.reset();
    return next;
  }
  // The instruction after the current one, or null.
  const Instruction* peek() {
    if (!lookahead_) lookahead_.emplace(reader_->next());
    return lookahead_->has_value() ? &**lookahead_ : nullptr;
  }
  // The local the next instruction stores the current result in, when that
  // local lives in a register the result can be computed into directly:
  // nothing else on the stack refers to it. -1 otherwise.
  std::int32_t result_local(ValueType t) {
    const Instruction* next = peek();
    if (next == nullptr || (next->op != Opcode::LocalSet && next->op != Opcode::LocalTee)) return -1;
    const LocalInfo& local = locals_[next->index];
    if (local.reg < 0 || local.type != t || local_refs_[next->index] != 0) return -1;
    return static_cast<std::int32_t>(next->index);
  }
  static bool is_local(const Entry& e, std::int32_t index) {
    return e.loc == Loc::Local && static_cast<std::int32_t>(e.index) == index;
  }
  // Pushes a reference to local `index`; after a result computed into the
  // local's register, the local.set or local.tee that follows has nothing to do.
  void push_local(std::uint32_t index) {
    push(Entry{Loc::Local, locals_[index].type, locals_[index].raw, 0, index, 0});
  }
  // The register an integer result is computed into: the local's (from
  // result_local) holding `a` by now, or one the instruction owns.
  Gpr result_gpr(std::int32_t target, const Entry& a) {
    if (target < 0) return own_gpr(a);
    const auto dst = static_cast<Gpr>(locals_[target].reg);
    load_gpr(dst, a);
    return dst;
  }
  void push_gpr_result(std::int32_t target, ValueType t, Gpr r) {
    if (target >= 0)
      push_local(static_cast<std::uint32_t>(target));
    else
      push_gpr(t, r);
  }

  // --- helpers the emitters share -----------------------------------------------

  // The dispatch: one case per row of opcodes.def.
  void emit(const Instruction& in);
  static ValueType operand_type(const OpcodeInfo& info) { return static_cast<ValueType>(info.operands[0]); }
  static ValueType result_type(const OpcodeInfo& info) { return static_cast<ValueType>(info.result); }

  // Control flow (emit_control.cc).
  Control& open(Control::Kind kind, const Instruction& in, bool settle_params);
  void branch(std::uint32_t depth);
  void emit_edge(const Control& target);
  void emit_return_values();
  void jump_to(Control& target);
  void enter_dead() {
    dead_ = true;
    reset_stack(controls_.back().base);
  }
  Control& label(std::uint32_t depth) { return controls_[controls_.size() - 1 - depth]; }
  void store_local(std::uint32_t index, const Entry& v);

  // Memory and globals (emit_memory.cc).
  Mem global_cell(std::uint32_t index);
  Mem memory_operand(const Entry& address, std::uint32_t offset);
  bool fold_load(const Entry& address, std::uint32_t offset, ValueType t, unsigned width);

  // Calls (emit_calls.cc).
  enum class CallKind : std::uint8_t { Defined, Import, Indirect };
  void call(const FuncType& type, CallKind kind, std::uint32_t target);
  void helper_call(std::size_t helper, std::span<const std::uint32_t> immediates, unsigned operands,
                   bool result);
  struct RegMove {
    std::uint8_t src, dst;
    bool xmm;
    bool wide = true;  // false: an i32, whose 32-bit move clears the upper half
  };
  void parallel_move(std::span<RegMove> moves);
  // Float locals in registers go to their frame slots across a call.
  void save_float_locals(bool restore);

  // Numeric operations (emit_numeric.cc).
  // The float form of an arithmetic family: false when the row is an
  // integer one, which the caller emits.
  bool float_arithmetic(const OpcodeInfo& info, Sse op);
  void int_binary(Alu alu, bool wide, bool commutative);
  void int_mul(bool wide);
  void int_shift(Shift shift, bool wide);
  void int_divide(bool wide, bool is_signed, bool remainder);
  void int_compare(Cond cond, bool wide);
  void int_eqz(bool wide);
  void count_zeros(bool leading, bool wide);
  // Comparisons by family: the integer condition by sign, the float one (a
  // Cond or kFloatEqual / kFloatNotEqual) with its operands swapped or not.
  void compare(const OpcodeInfo& info, Cond if_signed, Cond if_unsigned, std::uint8_t float_condition,
               bool swap_floats);
  // The register a one-operand integer result goes to: the source's when
  // the instruction owns it.
  Gpr unary_destination(Gpr src) { return is_temp(src) ? src : take_gpr(); }
  void sign_extend(unsigned bytes, bool wide);
  void float_binary(Sse op, bool f64);
  void float_min_max(bool is_min, bool f64);
  void float_sign(SseLogic op, Constant mask);
  void float_round(Round mode, bool f64);
  void float_compare(std::uint8_t condition, bool swap, bool f64);
  void convert_to_float(bool f64, bool from_wide, bool is_signed);
  void truncate(const OpcodeInfo& info, bool saturating);

  // --- the emitters, one per family of opcodes.def ---------------------------

  // emit_control.cc
  void emit_unreachable(const Instruction& in, const OpcodeInfo& info);
  void emit_nop(const Instruction& in, const OpcodeInfo& info);
  void emit_block(const Instruction& in, const OpcodeInfo& info);
  void emit_loop(const Instruction& in, const OpcodeInfo& info);
  void emit_if(const Instruction& in, const OpcodeInfo& info);
  void emit_else(const Instruction& in, const OpcodeInfo& info);
  void emit_end(const Instruction& in, const OpcodeInfo& info);
  void emit_br(const Instruction& in, const OpcodeInfo& info);
  void emit_br_if(const Instruction& in, const OpcodeInfo& info);
  void emit_br_table(const Instruction& in, const OpcodeInfo& info);
  void emit_return(const Instruction& in, const OpcodeInfo& info);
  void emit_drop(const Instruction& in, const OpcodeInfo& info);
  void emit_select(const Instruction& in, const OpcodeInfo& info);
  void emit_local_get(const Instruction& in, const OpcodeInfo& info);
  void emit_local_set(const Instruction& in, const OpcodeInfo& info);
  void emit_local_tee(const Instruction& in, const OpcodeInfo& info);
  // emit_calls.cc
  void emit_call(const Instruction& in, const OpcodeInfo& info);
  void emit_call_indirect(const Instruction& in, const OpcodeInfo& info);
  // emit_memory.cc
  void emit_load(const Instruction& in, const OpcodeInfo& info);
  void emit_store(const Instruction& in, const OpcodeInfo& info);
  void emit_memory_size(const Instruction& in, const OpcodeInfo& info);
  void emit_memory_grow(const Instruction& in, const OpcodeInfo& info);
  void emit_global_get(const Instruction& in, const OpcodeInfo& info);
  void emit_global_set(const Instruction& in, const OpcodeInfo& info);
  // emit_bulk.cc
  void emit_memory_init(const Instruction& in, const OpcodeInfo& info);
  void emit_data_drop(const Instruction& in, const OpcodeInfo& info);
  void emit_memory_copy(const Instruction& in, const OpcodeInfo& info);
  void emit_memory_fill(const Instruction& in, const OpcodeInfo& info);
  void emit_table_init(const Instruction& in, const OpcodeInfo& info);
  void emit_elem_drop(const Instruction& in, const OpcodeInfo& info);
  void emit_table_copy(const Instruction& in, const OpcodeInfo& info);
  // emit_numeric.cc
  void emit_constant(const Instruction& in, const OpcodeInfo& info);
  void emit_eqz(const Instruction& in, const OpcodeInfo& info);
  void emit_eq(const Instruction& in, const OpcodeInfo& info);
  void emit_ne(const Instruction& in, const OpcodeInfo& info);
  void emit_lt(const Instruction& in, const OpcodeInfo& info);
  void emit_gt(const Instruction& in, const OpcodeInfo& info);
  void emit_le(const Instruction& in, const OpcodeInfo& info);
  void emit_ge(const Instruction& in, const OpcodeInfo& info);
  void emit_clz(const Instruction& in, const OpcodeInfo& info);
  void emit_ctz(const Instruction& in, const OpcodeInfo& info);
  void emit_popcnt(const Instruction& in, const OpcodeInfo& info);
  void emit_add(const Instruction& in, const OpcodeInfo& info);
  void emit_sub(const Instruction& in, const OpcodeInfo& info);
  void emit_mul(const Instruction& in, const OpcodeInfo& info);
  void emit_div(const Instruction& in, const OpcodeInfo& info);
  void emit_rem(const Instruction& in, const OpcodeInfo& info);
  void emit_bitwise_and(const Instruction& in, const OpcodeInfo& info);
  void emit_bitwise_or(const Instruction& in, const OpcodeInfo& info);
  void emit_bitwise_xor(const Instruction& in, const OpcodeInfo& info);
  void emit_shl(const Instruction& in, const OpcodeInfo& info);
  void emit_shr(const Instruction& in, const OpcodeInfo& info);
  void emit_rotl(const Instruction& in, const OpcodeInfo& info);
  void emit_rotr(const Instruction& in, const OpcodeInfo& info);
  void emit_abs(const Instruction& in, const OpcodeInfo& info);
  void emit_neg(const Instruction& in, const OpcodeInfo& info);
  void emit_ceil(const Instruction& in, const OpcodeInfo& info);
  void emit_floor(const Instruction& in, const OpcodeInfo& info);
  void emit_trunc(const Instruction& in, const OpcodeInfo& info);
  void emit_nearest(const Instruction& in, const OpcodeInfo& info);
  void emit_sqrt(const Instruction& in, const OpcodeInfo& info);
  void emit_min(const Instruction& in, const OpcodeInfo& info);
  void emit_max(const Instruction& in, const OpcodeInfo& info);
  void emit_copysign(const Instruction& in, const OpcodeInfo& info);
  void emit_wrap(const Instruction& in, const OpcodeInfo& info);
  void emit_trunc_to_int(const Instruction& in, const OpcodeInfo& info);
  void emit_extend(const Instruction& in, const OpcodeInfo& info);
  void emit_convert(const Instruction& in, const OpcodeInfo& info);
  void emit_demote(const Instruction& in, const OpcodeInfo& info);
  void emit_promote(const Instruction& in, const OpcodeInfo& info);
  void emit_reinterpret(const Instruction& in, const OpcodeInfo& info);
  void emit_extend8(const Instruction& in, const OpcodeInfo& info);
  void emit_extend16(const Instruction& in, const OpcodeInfo& info);
  void emit_extend32(const Instruction& in, const OpcodeInfo& info);
  void emit_trunc_sat(const Instruction& in, const OpcodeInfo& info);

  // --- the function (function_compiler.cc) --------------------------------------

  Result<MachineCode, Error> finish();
  void choose_local_registers(InstructionReader reader);
  void choose_raw_locals(std::span<const std::pair<std::uint32_t, std::uint32_t>> copies);
  void store_parameters();
  void zero_locals(std::uint32_t from);

  const Module& m_;
  const Config& config_;
  const FuncType& type_;
  FunctionBody body_;
  InstructionReader* reader_ = nullptr;
  std::optional<Result<Instruction, Error>> lookahead_;
  Assembler a_;
  std::vector<Entry> stack_;
  std::vector<Control> controls_;
  std::vector<LocalInfo> locals_;
  std::vector<std::uint32_t> local_refs_;
  std::deque<OutOfLine> ool_;
  std::deque<PoolEntry> pool_;
  PoolEntry* constants_[static_cast<std::size_t>(Constant::Count)];
  std::vector<CodeRelocation> relocations_;
  std::vector<Entry> args_;
  std::vector<std::uint32_t> stub_stamp_;
  std::vector<std::int32_t> stub_offset_;
  std::uint32_t stamp_ = 0;
  Label traps_[16];
  Label return_label_;
  // The pools less the registers locals live in.
  RegisterFile gprs_{kGprPool};
  RegisterFile xmms_{kXmmPool};
  bool flags_live_ = false;
  // The local whose register addresses a Mem operand the current instruction
  // popped, referenced until the instruction ends; or kNoLocal.
  std::uint32_t address_local_ = kNoLocal;
  bool preserve_flags_ = false;
  bool dead_ = false;
  bool uses_context_ = false;
  bool uses_memory_ = false;
  std::uint16_t local_registers_ = 0;      // general registers locals live in
  std::uint16_t local_xmm_registers_ = 0;  // xmm registers float locals live in, saved across calls
  std::int32_t slot_base_ = 0;             // rbp-relative end of the locals
  std::uint32_t max_slots_ = 0;
  std::uint32_t call_area_ = 0;
};

}  // namespace kex::engine::internal::baseline
