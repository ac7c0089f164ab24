// The single-pass compiler of one function body.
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
#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/compiler/baseline/assembler.h"
#include "platform/engine/compiler/baseline/baseline.h"
#include "platform/engine/compiler/baseline/native_abi.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/opcode.h"
#include "support/panic.h"

namespace kex::engine::internal::baseline {
namespace {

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

enum class Loc : std::uint8_t { Reg, Const, Local, Slot, Flags };

struct Entry {
  Loc loc = Loc::Const;
  ValueType type = ValueType::I32;
  // A float that a NaN-producing operation made and nothing canonicalised
  // yet; only ever set with canonicalisation on.
  bool raw = false;
  std::uint8_t reg = 0;     // Reg: register code; Flags: condition
  std::uint32_t index = 0;  // Local: local index; Slot: the depth whose slot holds it
  std::uint64_t bits = 0;   // Const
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

bool fits_int32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

Cond mirror(Cond c) {
  switch (c) {
    case Cond::L:
      return Cond::G;
    case Cond::G:
      return Cond::L;
    case Cond::LE:
      return Cond::GE;
    case Cond::GE:
      return Cond::LE;
    case Cond::B:
      return Cond::A;
    case Cond::A:
      return Cond::B;
    case Cond::BE:
      return Cond::AE;
    case Cond::AE:
      return Cond::BE;
    default:
      return c;
  }
}

std::uint64_t float_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t double_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

class FunctionCompiler {
 public:
  FunctionCompiler(const Module& m, std::uint32_t function_index, const Config& config)
      : m_(m), config_(config), type_(m.types[m.func_types[function_index]]) {
    std::fill(std::begin(gpr_owner_), std::end(gpr_owner_), kFree);
    std::fill(std::begin(xmm_owner_), std::end(xmm_owner_), kFree);
    std::fill(std::begin(constants_), std::end(constants_), nullptr);
    body_ = m.bodies[function_index - m.imported_funcs];
  }

  Result<MachineCode, Error> compile();

 private:
  // --- registers ----------------------------------------------------------

  Gpr take_gpr() {
    if ((gpr_free_ & gpr_pool_) == 0) spill_victim(false);
    const auto r = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(gpr_free_ & gpr_pool_)));
    gpr_free_ &= static_cast<std::uint16_t>(~(1u << r));
    gpr_temp_ |= static_cast<std::uint16_t>(1u << r);
    gpr_owner_[r] = kTemp;
    return static_cast<Gpr>(r);
  }
  Xmm take_xmm() {
    if ((xmm_free_ & xmm_pool_) == 0) spill_victim(true);
    const auto r = static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(xmm_free_ & xmm_pool_)));
    xmm_free_ &= static_cast<std::uint16_t>(~(1u << r));
    xmm_temp_ |= static_cast<std::uint16_t>(1u << r);
    xmm_owner_[r] = kTemp;
    return static_cast<Xmm>(r);
  }
  // The register held longest (the deepest on the stack) goes to its slot.
  void spill_victim(bool xmm) {
    const std::uint32_t* owners = xmm ? xmm_owner_ : gpr_owner_;
    std::uint32_t depth = kTemp;
    for (unsigned m = xmm ? xmm_pool_ : gpr_pool_; m != 0; m &= m - 1) {
      const auto r = static_cast<unsigned>(std::countr_zero(m));
      depth = std::min(depth, owners[r]);
    }
    if (depth == kTemp) panic("baseline: every register is in use by one instruction");
    spill(depth);
  }
  // Takes a particular register for this instruction, moving its value away.
  void claim_gpr(Gpr r) {
    const unsigned c = code(r);
    if (gpr_owner_[c] == kTemp) return;
    if (gpr_owner_[c] != kFree) {
      const std::uint32_t depth = gpr_owner_[c];
      if ((gpr_free_ & gpr_pool_ & ~(1u << c)) != 0) {
        gpr_free_ &= static_cast<std::uint16_t>(~(1u << c));
        gpr_owner_[c] = kTemp;
        const Gpr moved = take_gpr();
        gpr_owner_[c] = depth;
        a_.mov(true, moved, r);
        stack_[depth].reg = static_cast<std::uint8_t>(code(moved));
        gpr_owner_[code(moved)] = depth;
        gpr_temp_ &= static_cast<std::uint16_t>(~(1u << code(moved)));
      } else {
        spill(depth);
      }
    }
    gpr_free_ &= static_cast<std::uint16_t>(~(1u << c));
    gpr_temp_ |= static_cast<std::uint16_t>(1u << c);
    gpr_owner_[c] = kTemp;
  }
  void free_register(const Entry& e) {
    const unsigned bitmask = 1u << e.reg;
    if (is_float(e.type)) {
      xmm_owner_[e.reg] = kFree;
      xmm_free_ |= static_cast<std::uint16_t>(bitmask);
      xmm_temp_ &= static_cast<std::uint16_t>(~bitmask);
    } else {
      gpr_owner_[e.reg] = kFree;
      gpr_free_ |= static_cast<std::uint16_t>(bitmask);
      gpr_temp_ &= static_cast<std::uint16_t>(~bitmask);
    }
  }
  // Registers the finished instruction used and did not leave on the stack.
  void release_temps() {
    for (unsigned m = gpr_temp_; m != 0; m &= m - 1) gpr_owner_[std::countr_zero(m)] = kFree;
    for (unsigned m = xmm_temp_; m != 0; m &= m - 1) xmm_owner_[std::countr_zero(m)] = kFree;
    gpr_free_ |= gpr_temp_;
    xmm_free_ |= xmm_temp_;
    gpr_temp_ = xmm_temp_ = 0;
  }

  // --- the operand stack ---------------------------------------------------

  Mem slot(std::uint32_t depth) {
    max_slots_ = std::max(max_slots_, depth + 1);
    return Mem::at(Gpr::Rbp, slot_base_ - static_cast<std::int32_t>(8 * (depth + 1)));
  }
  Mem local_mem(std::uint32_t index) const { return Mem::at(Gpr::Rbp, locals_[index].disp); }
  // Where a Local or Slot entry is in memory; not for locals in registers.
  Mem entry_mem(const Entry& e) { return e.loc == Loc::Local ? local_mem(e.index) : slot(e.index); }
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
        if (is_float(e.type)) {
          xmm_owner_[e.reg] = depth;
          xmm_temp_ &= static_cast<std::uint16_t>(~(1u << e.reg));
        } else {
          gpr_owner_[e.reg] = depth;
          gpr_temp_ &= static_cast<std::uint16_t>(~(1u << e.reg));
        }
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
        if (is_float(e.type)) {
          xmm_owner_[e.reg] = kTemp;
          xmm_temp_ |= static_cast<std::uint16_t>(1u << e.reg);
        } else {
          gpr_owner_[e.reg] = kTemp;
          gpr_temp_ |= static_cast<std::uint16_t>(1u << e.reg);
        }
        break;
      case Loc::Local:
        --local_refs_[e.index];
        break;
      case Loc::Flags:
        flags_live_ = false;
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
      if (e.loc == Loc::Local) --local_refs_[e.index];
      if (e.loc == Loc::Flags) flags_live_ = false;
      stack_.pop_back();
    }
  }

  void spill(std::uint32_t depth) {
    Entry& e = stack_[depth];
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
      case Loc::Local:
        local_to_slot(depth);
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
    for (unsigned m = gpr_pool_; m != 0; m &= m - 1) {
      const std::uint32_t owner = gpr_owner_[std::countr_zero(m)];
      if (owner < height) spill(owner);
    }
    for (unsigned m = xmm_pool_; m != 0; m &= m - 1) {
      const std::uint32_t owner = xmm_owner_[std::countr_zero(m)];
      if (owner < height) spill(owner);
    }
    const std::size_t from = stack_.size() > kLocalWindow ? stack_.size() - kLocalWindow : 0;
    for (std::size_t d = from; d < height; ++d)
      if (stack_[d].loc == Loc::Local) local_to_slot(static_cast<std::uint32_t>(d));
  }
  void spill_caller_saved() {
    for (unsigned m = gpr_pool_; m != 0; m &= m - 1) {
      const std::uint32_t owner = gpr_owner_[std::countr_zero(m)];
      if (owner < kTemp) spill(owner);
    }
    for (unsigned m = xmm_pool_; m != 0; m &= m - 1) {
      const std::uint32_t owner = xmm_owner_[std::countr_zero(m)];
      if (owner < kTemp) spill(owner);
    }
  }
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
  bool is_temp(Gpr r) const { return gpr_owner_[code(r)] == kTemp; }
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
          pool_.push_back(PoolEntry{0x7FC00000u, 0, false, {}});
          break;
        case Constant::NanF64:
          pool_.push_back(PoolEntry{0x7FF8000000000000u, 0, false, {}});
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
  // Pushes a result computed into local `index`'s register: the stack refers
  // to the local, and the local.set or local.tee that follows has nothing to do.
  void push_local(std::uint32_t index) { push(Entry{Loc::Local, locals_[index].type, false, 0, index, 0}); }

  // --- instructions -----------------------------------------------------------

  Result<void, Error> emit(const Instruction& in, const InstructionReader& reader);
  void emit_block(const Instruction& in);
  void emit_loop(const Instruction& in);
  void emit_if(const Instruction& in);
  void emit_else();
  void emit_end();
  void emit_br(std::uint32_t depth);
  void emit_br_if(std::uint32_t depth);
  void emit_br_table(const Instruction& in, const InstructionReader& reader);
  void emit_edge(const Control& target);
  void emit_return_values();
  void jump_to(Control& target);
  void enter_dead() {
    dead_ = true;
    reset_stack(controls_.back().base);
  }
  Control& label(std::uint32_t depth) { return controls_[controls_.size() - 1 - depth]; }

  void store_local(std::uint32_t index, const Entry& v);
  void emit_local_set(std::uint32_t index);
  void emit_local_tee(std::uint32_t index);
  void emit_global_get(std::uint32_t index);
  void emit_global_set(std::uint32_t index);
  Mem global_cell(std::uint32_t index);
  Mem memory_operand(const Entry& address, std::uint32_t offset);
  void emit_load(const Instruction& in);
  void emit_store(const Instruction& in);
  void emit_select();

  enum class CallKind : std::uint8_t { Defined, Import, Indirect };
  void emit_call(const FuncType& type, CallKind kind, std::uint32_t target);
  void emit_helper_call(std::size_t helper, std::span<const std::uint32_t> immediates, unsigned operands,
                        bool result);
  struct RegMove {
    std::uint8_t src, dst;
    bool xmm;
    bool wide = true;  // false: an i32, whose 32-bit move clears the upper half
  };
  void parallel_move(std::span<RegMove> moves);
  // Float locals in registers go to their frame slots across a call.
  void save_float_locals(bool restore);

  void int_binary(Alu alu, bool wide, bool commutative);
  void int_mul(bool wide);
  void int_shift(Shift shift, bool wide);
  void int_divide(bool wide, bool is_signed, bool remainder);
  void int_compare(Cond cond, bool wide);
  void int_eqz(bool wide);
  void int_bit_count(Opcode op, bool wide);
  void int_extend(Opcode op);
  void float_binary(Sse op, bool f64);
  void float_min_max(bool is_min, bool f64);
  void float_unary(Opcode op, bool f64);
  void float_copysign(bool f64);
  void float_compare(Opcode op, bool f64);
  void convert_to_float(bool f64, bool from_wide, bool is_signed);
  void truncate(bool from_f64, bool to_wide, bool is_signed, bool saturating);
  void reinterpret(ValueType to);
  void float_demote_promote(bool to_f64);

  Result<MachineCode, Error> finish();
  void choose_local_registers(InstructionReader reader);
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
  std::uint32_t gpr_owner_[16];
  std::uint32_t xmm_owner_[16];
  std::uint16_t gpr_pool_ = kGprPool;  // less the caller-saved registers locals live in
  std::uint16_t xmm_pool_ = kXmmPool;  // less the registers float locals live in
  std::uint16_t gpr_free_ = kGprPool, xmm_free_ = kXmmPool, gpr_temp_ = 0, xmm_temp_ = 0;
  bool flags_live_ = false;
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

// --- control flow --------------------------------------------------------------

void FunctionCompiler::emit_block(const Instruction& in) {
  const BlockSignature sig = block_signature(m_.types, in.block);
  const auto base = static_cast<std::uint32_t>(stack_.size() - sig.params.size());
  spill_below(base);
  Control c;
  c.kind = Control::Kind::Block;
  c.base = base;
  c.params = sig.params;
  c.results = sig.results;
  controls_.push_back(c);
}

void FunctionCompiler::emit_loop(const Instruction& in) {
  const BlockSignature sig = block_signature(m_.types, in.block);
  const auto base = static_cast<std::uint32_t>(stack_.size() - sig.params.size());
  spill_below(base);
  for (std::uint32_t d = base; d < stack_.size(); ++d) settle(d);
  Control c;
  c.kind = Control::Kind::Loop;
  c.base = base;
  c.params = sig.params;
  c.results = sig.results;
  controls_.push_back(c);
  a_.bind(controls_.back().label);
}

void FunctionCompiler::emit_if(const Instruction& in) {
  const BlockSignature sig = block_signature(m_.types, in.block);
  // Settling parameters may canonicalise, which clobbers the flags.
  if (flags_live_ && !sig.params.empty()) materialize_flags();
  Entry cond = pop();
  const auto base = static_cast<std::uint32_t>(stack_.size() - sig.params.size());
  preserve_flags_ = cond.loc == Loc::Flags;
  spill_below(base);
  for (std::uint32_t d = base; d < stack_.size(); ++d) settle(d);
  preserve_flags_ = false;
  Control c;
  c.kind = Control::Kind::If;
  c.base = base;
  c.params = sig.params;
  c.results = sig.results;
  controls_.push_back(c);
  branch_on(cond, false, controls_.back().else_label);
}

void FunctionCompiler::emit_else() {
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

void FunctionCompiler::emit_end() {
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

void FunctionCompiler::jump_to(Control& target) {
  a_.jmp(target.kind == Control::Kind::Function ? return_label_ : target.label);
}

void FunctionCompiler::emit_br(std::uint32_t depth) {
  Control& target = label(depth);
  emit_edge(target);
  jump_to(target);
  enter_dead();
}

void FunctionCompiler::emit_br_if(std::uint32_t depth) {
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

void FunctionCompiler::emit_br_table(const Instruction& in, const InstructionReader& reader) {
  const Entry index = pop();
  const std::span<const std::uint32_t> targets = reader.br_table_targets();
  if (targets.empty()) {
    emit_br(in.index);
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

void FunctionCompiler::store_local(std::uint32_t index, const Entry& v) {
  if (locals_[index].reg >= 0 && is_float(v.type)) {
    const auto x = static_cast<Xmm>(locals_[index].reg);
    load_xmm(x, v);
    if (v.raw) canonicalize(x, is_wide(v.type));
    return;
  }
  if (locals_[index].reg >= 0) {
    load_gpr(static_cast<Gpr>(locals_[index].reg), v);
    return;
  }
  if (v.raw) {
    const Xmm x = own_canonical_xmm(v);
    a_.movs(is_wide(v.type), local_mem(index), x);
    return;
  }
  store_entry(local_mem(index), v);
}

void FunctionCompiler::emit_local_set(std::uint32_t index) {
  const Entry v = pop();
  if (v.loc == Loc::Local && v.index == index) return;
  detach_local(index);
  store_local(index, v);
}

void FunctionCompiler::emit_local_tee(std::uint32_t index) {
  Entry v = pop();
  if (v.loc == Loc::Local && v.index == index) {
    push(v);
    return;
  }
  detach_local(index);
  if (v.loc == Loc::Reg) {
    if (v.raw) canonicalize(static_cast<Xmm>(v.reg), is_wide(v.type));
    v.raw = false;
    store_local(index, v);
    push(v);
    return;
  }
  if (v.raw) {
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
  push(Entry{Loc::Local, v.type, false, 0, index, 0});
}

Mem FunctionCompiler::global_cell(std::uint32_t index) {
  uses_context_ = true;
  a_.mov(true, kScratch, Mem::at(kContext, vm_offset::globals));
  a_.mov(true, kScratch, Mem::at(kScratch, static_cast<std::int32_t>(8 * index)));
  return Mem::at(kScratch);
}

void FunctionCompiler::emit_global_get(std::uint32_t index) {
  const ValueType t = m_.globals[index].type.type;
  if (is_float(t)) {
    const Xmm x = take_xmm();
    a_.movs(is_wide(t), x, global_cell(index));
    push_xmm(t, x);
    return;
  }
  const std::int32_t target = result_local(t);
  const Gpr r = target >= 0 ? static_cast<Gpr>(locals_[target].reg) : take_gpr();
  a_.mov(is_wide(t), r, global_cell(index));
  if (target >= 0)
    push_local(static_cast<std::uint32_t>(target));
  else
    push_gpr(t, r);
}

void FunctionCompiler::emit_global_set(std::uint32_t index) {
  const Entry v = pop();
  const bool w = is_wide(v.type);
  if (is_float(v.type)) {
    if (v.loc == Loc::Const) {
      const Gpr r = take_gpr();
      a_.mov_imm(r, v.bits);
      a_.mov(w, global_cell(index), r);
      return;
    }
    const Xmm x = own_canonical_xmm(v);
    a_.movs(w, global_cell(index), x);
    return;
  }
  const Operand src = gpr_operand(v, true);
  if (src.kind == Operand::Kind::Imm) {
    a_.store_imm(w ? 8 : 4, global_cell(index), src.imm);
    return;
  }
  const Gpr r = src.kind == Operand::Kind::Reg ? static_cast<Gpr>(src.reg) : read_gpr(v);
  a_.mov(w, global_cell(index), r);
}

// Every address lands in the memory's reservation (a 32-bit address plus a
// 32-bit offset, and guard pages beyond): an access out of bounds faults.
Mem FunctionCompiler::memory_operand(const Entry& address, std::uint32_t offset) {
  uses_memory_ = true;
  if (address.loc == Loc::Const) {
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
    a_.mov(false, kScratch, entry_mem(address));
    base = kScratch;
  }
  if (offset <= INT32_MAX) return Mem::indexed(kMemoryBase, base, 0, static_cast<std::int32_t>(offset));
  a_.mov_imm(kScratch2, offset);
  a_.alu(Alu::Add, true, kScratch2, base);
  return Mem::indexed(kMemoryBase, kScratch2, 0);
}

void FunctionCompiler::emit_load(const Instruction& in) {
  const Entry address = pop();
  const ValueType t = static_cast<ValueType>(opcode_info(in.op).result);
  if (is_float(t)) {
    const Xmm x = take_xmm();
    a_.movs(is_wide(t), x, memory_operand(address, in.offset));
    push_xmm(t, x);
    return;
  }
  const std::int32_t target = result_local(t);
  const Gpr r = target >= 0               ? static_cast<Gpr>(locals_[target].reg)
                : address.loc == Loc::Reg ? static_cast<Gpr>(address.reg)
                                          : take_gpr();
  const Mem m = memory_operand(address, in.offset);
  switch (in.op) {
    case Opcode::I32Load:
    case Opcode::I64Load32U:
      a_.mov(false, r, m);
      break;
    case Opcode::I64Load:
      a_.mov(true, r, m);
      break;
    case Opcode::I32Load8S:
      a_.movsx8(false, r, m);
      break;
    case Opcode::I64Load8S:
      a_.movsx8(true, r, m);
      break;
    case Opcode::I32Load8U:
    case Opcode::I64Load8U:
      a_.movzx8(r, m);
      break;
    case Opcode::I32Load16S:
      a_.movsx16(false, r, m);
      break;
    case Opcode::I64Load16S:
      a_.movsx16(true, r, m);
      break;
    case Opcode::I32Load16U:
    case Opcode::I64Load16U:
      a_.movzx16(r, m);
      break;
    case Opcode::I64Load32S:
      a_.movsxd(r, m);
      break;
    default:
      panic("baseline: not a load");
  }
  if (target >= 0)
    push_local(static_cast<std::uint32_t>(target));
  else
    push_gpr(t, r);
}

void FunctionCompiler::emit_store(const Instruction& in) {
  const Entry v = pop();
  const Entry address = pop();
  const unsigned width = opcode_info(in.op).width;
  if (is_float(v.type) && v.loc != Loc::Const) {
    const Xmm x = v.raw ? own_canonical_xmm(v) : read_xmm(v);
    a_.movs(is_wide(v.type), memory_operand(address, in.offset), x);
    return;
  }
  // Integers, and float constants by their bits.
  const bool immediate = width < 8 || fits_int32(static_cast<std::int64_t>(v.bits));
  if (v.loc == Loc::Const && immediate) {
    a_.store_imm(width, memory_operand(address, in.offset), static_cast<std::int32_t>(v.bits));
    return;
  }
  const Gpr r =
      read_gpr(Entry{v.loc, is_float(v.type) ? (is_wide(v.type) ? ValueType::I64 : ValueType::I32) : v.type,
                     false, v.reg, v.index, v.bits});
  a_.store(width, memory_operand(address, in.offset), r);
}

void FunctionCompiler::emit_select() {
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

// --- calls -------------------------------------------------------------------------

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

void FunctionCompiler::emit_call(const FuncType& type, CallKind kind, std::uint32_t target) {
  Entry index;
  if (kind == CallKind::Indirect) index = pop();
  const std::size_t n = type.params.size();
  args_.resize(n);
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
    a_.lea(true, kScratch, Mem::indexed(r, r, 1));
    a_.lea(true, kScratch2, Mem::indexed(kScratch2, kScratch, 3));
    a_.alu_imm(Alu::Cmp, true, Mem::at(kScratch2, offsetof(TableEntry, code)), 0);
    a_.jcc(Cond::E, trap(TrapCode::UninitializedElement));
    a_.mov(true, kScratch, Mem::at(kContext, vm_offset::signatures));
    a_.mov(false, kScratch, Mem::at(kScratch, static_cast<std::int32_t>(4 * target)));
    a_.alu(Alu::Cmp, false, Mem::at(kScratch2, offsetof(TableEntry, signature)), kScratch);
    a_.jcc(Cond::NE, trap(TrapCode::IndirectCallTypeMismatch));
  }
  const bool result_pointer = has_result_pointer(type);
  ArgAssigner assigner(result_pointer);
  std::array<RegMove, 16> moves;
  std::size_t move_count = 0;
  std::array<std::pair<std::uint32_t, ArgLocation>, 16> loads;
  std::size_t load_count = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Entry& e = args_[k];
    const ArgLocation loc = assigner.next(e.type);
    if (loc.kind == ArgLocation::Kind::Stack) {
      store_entry(Mem::at(Gpr::Rsp, static_cast<std::int32_t>(loc.stack_offset)), e);
    } else if (e.loc == Loc::Reg) {
      moves[move_count++] = RegMove{e.reg, loc.reg, loc.kind == ArgLocation::Kind::Xmm};
    } else {
      loads[load_count++] = {static_cast<std::uint32_t>(k), loc};
    }
  }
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
    relocations_.push_back(CodeRelocation{static_cast<std::uint32_t>(field), symbol, -4});
  }
  save_float_locals(true);
  release_temps();
  if (results == 1) {
    const ValueType t = type.results[0];
    if (is_float(t)) {
      xmm_free_ &= static_cast<std::uint16_t>(~1u);
      push_xmm(t, Xmm::X0);
    } else {
      gpr_free_ &= static_cast<std::uint16_t>(~1u);
      if (!is_wide(t)) a_.mov(false, Gpr::Rax, Gpr::Rax);
      push_gpr(t, Gpr::Rax);
    }
  } else if (results >= 2) {
    for (std::size_t k = 0; k < results; ++k) {
      a_.mov(true, kScratch, Mem::at(Gpr::Rsp, static_cast<std::int32_t>(stack_bytes + 8 * k)));
      a_.mov(true, slot(static_cast<std::uint32_t>(stack_.size())), kScratch);
      push_slot(type.results[k]);
    }
  }
}

void FunctionCompiler::emit_helper_call(std::size_t helper, std::span<const std::uint32_t> immediates,
                                        unsigned operands, bool result) {
  args_.resize(operands);
  for (std::size_t k = operands; k > 0; --k) args_[k - 1] = pop();
  spill_caller_saved();
  std::array<RegMove, 8> moves;
  std::size_t move_count = 0;
  std::size_t next = 1;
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
    gpr_free_ &= static_cast<std::uint16_t>(~1u);
    a_.mov(false, Gpr::Rax, Gpr::Rax);
    push_gpr(ValueType::I32, Gpr::Rax);
  }
}

// --- numeric ---------------------------------------------------------------------

void FunctionCompiler::int_binary(Alu alu, bool wide, bool commutative) {
  Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  if (target >= 0) {
    if (commutative && is_local(b, target)) std::swap(a, b);
    // The first operand goes into the local's register before the second is read.
    if (!is_local(a, target) && is_local(b, target)) target = -1;
  }
  if (target < 0 && commutative &&
      ((a.loc != Loc::Reg && b.loc == Loc::Reg) || (a.loc == Loc::Const && b.loc != Loc::Const)))
    std::swap(a, b);
  const Operand src = gpr_operand(b, true);
  // An addition that must keep its register operand: lea.
  const bool a_in_register = a.loc == Loc::Reg || in_local_register(a);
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
  if (target >= 0)
    push_local(static_cast<std::uint32_t>(target));
  else
    push_gpr(a.type, dst);
}

void FunctionCompiler::int_mul(bool wide) {
  Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  if (target >= 0 && is_local(b, target)) std::swap(a, b);
  if ((a.loc != Loc::Reg && b.loc == Loc::Reg && !is_local(a, target)) ||
      (a.loc == Loc::Const && b.loc != Loc::Const))
    std::swap(a, b);
  if (target >= 0 && !is_local(a, target) && is_local(b, target)) target = -1;
  const bool immediate = b.loc == Loc::Const && fits_immediate(b);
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
  if (target >= 0)
    push_local(static_cast<std::uint32_t>(target));
  else
    push_gpr(a.type, dst);
}

void FunctionCompiler::int_shift(Shift shift, bool wide) {
  const Entry b = pop();
  Entry a = pop();
  std::int32_t target = result_local(a.type);
  if (target >= 0 && !is_local(a, target) && is_local(b, target)) target = -1;
  if (b.loc == Loc::Const) {
    Gpr dst;
    if (target >= 0) {
      dst = static_cast<Gpr>(locals_[target].reg);
      load_gpr(dst, a);
    } else {
      dst = own_gpr(a);
    }
    const auto count = static_cast<std::uint8_t>(b.bits & (wide ? 63 : 31));
    if (count != 0) a_.shift_imm(shift, wide, dst, count);
    if (target >= 0)
      push_local(static_cast<std::uint32_t>(target));
    else
      push_gpr(a.type, dst);
    return;
  }
  // The count goes to cl.
  if (!(b.loc == Loc::Reg && b.reg == code(Gpr::Rcx))) {
    if (a.loc == Loc::Reg && a.reg == code(Gpr::Rcx)) {
      const Gpr moved = take_gpr();
      a_.mov(true, moved, Gpr::Rcx);
      a.reg = static_cast<std::uint8_t>(code(moved));
    }
    claim_gpr(Gpr::Rcx);
    load_gpr(Gpr::Rcx, b);
  }
  Gpr dst;
  if (target >= 0) {
    dst = static_cast<Gpr>(locals_[target].reg);
    load_gpr(dst, a);
  } else {
    dst = own_gpr(a);
  }
  a_.shift_cl(shift, wide, dst);
  if (target >= 0)
    push_local(static_cast<std::uint32_t>(target));
  else
    push_gpr(a.type, dst);
}

void FunctionCompiler::int_divide(bool wide, bool is_signed, bool remainder) {
  const Entry b = pop();
  const Entry a = pop();
  const ValueType t = a.type;
  if (b.loc == Loc::Const) {
    const std::uint64_t v = wide ? b.bits : static_cast<std::uint32_t>(b.bits);
    const bool minus_one = wide ? v == ~std::uint64_t{0} : v == 0xFFFFFFFFu;
    if (v == 0) {
      a_.jmp(trap(TrapCode::IntegerDivideByZero));
      push_const(t, 0);
      return;
    }
    if (is_signed && minus_one) {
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
    a_.mov_imm(kScratch, wide ? b.bits : static_cast<std::uint32_t>(b.bits));
    divisor = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(kScratch)), 0, {}};
  } else if (b.loc == Loc::Reg && (b.reg == code(Gpr::Rax) || b.reg == code(Gpr::Rdx))) {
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
  if (b.loc != Loc::Const) {
    compare_divisor(0);
    a_.jcc(Cond::E, trap(TrapCode::IntegerDivideByZero));
  }
  if (is_signed && b.loc != Loc::Const) {
    if (remainder) {
      // x rem -1 is 0; the hardware would fault on the minimum.
      compare_divisor(-1);
      const std::size_t general = a_.jcc_short(Cond::NE);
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
      a_.mov_imm(kScratch2, 0x8000000000000000u);
      a_.alu(Alu::Cmp, true, Gpr::Rax, kScratch2);
    } else {
      a_.alu_imm(Alu::Cmp, false, Gpr::Rax, INT32_MIN);
    }
    a_.jcc(Cond::E, trap(TrapCode::IntegerOverflow));
    a_.bind_short(fine);
  }
  divide();
  push_gpr(t, remainder ? Gpr::Rdx : Gpr::Rax);
}

void FunctionCompiler::int_compare(Cond cond, bool wide) {
  Entry b = pop();
  Entry a = pop();
  if (a.loc == Loc::Const && b.loc != Loc::Const) {
    std::swap(a, b);
    cond = mirror(cond);
  }
  Operand lhs = gpr_operand(a, false);
  Operand rhs = gpr_operand(b, true);
  if (lhs.kind == Operand::Kind::Mem && rhs.kind == Operand::Kind::Mem)
    lhs = Operand{Operand::Kind::Reg, static_cast<std::uint8_t>(code(read_gpr(a))), 0, {}};
  if (lhs.kind == Operand::Kind::Reg) {
    const auto l = static_cast<Gpr>(lhs.reg);
    switch (rhs.kind) {
      case Operand::Kind::Reg:
        a_.alu(Alu::Cmp, wide, l, static_cast<Gpr>(rhs.reg));
        break;
      case Operand::Kind::Imm:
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
  push(Entry{Loc::Flags, ValueType::I32, false, static_cast<std::uint8_t>(cond), 0, 0});
}

void FunctionCompiler::int_eqz(bool wide) {
  const Entry a = pop();
  if (a.loc == Loc::Flags) {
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

void FunctionCompiler::int_bit_count(Opcode op, bool wide) {
  const Entry a = pop();
  const Gpr src = read_gpr(a);
  const Gpr dst = is_temp(src) ? src : take_gpr();
  switch (op) {
    case Opcode::I32Clz:
    case Opcode::I64Clz:
      // bsr leaves the destination alone for a zero source; 2w-1 xor (w-1) is w.
      a_.mov_imm(kScratch, wide ? 127 : 63);
      a_.bsr(wide, dst, src);
      a_.cmov(Cond::E, wide, dst, kScratch);
      a_.alu_imm(Alu::Xor, wide, dst, wide ? 63 : 31);
      break;
    case Opcode::I32Ctz:
    case Opcode::I64Ctz:
      a_.mov_imm(kScratch, wide ? 64 : 32);
      a_.bsf(wide, dst, src);
      a_.cmov(Cond::E, wide, dst, kScratch);
      break;
    default:
      a_.popcnt(wide, dst, src);
      break;
  }
  push_gpr(a.type, dst);
}

void FunctionCompiler::int_extend(Opcode op) {
  const Entry a = pop();
  switch (op) {
    case Opcode::I64ExtendI32U:
      // An i32 in a register or a constant is already zero-extended.
      if (a.loc == Loc::Reg || a.loc == Loc::Const) {
        Entry e = a;
        e.type = ValueType::I64;
        push(e);
        return;
      }
      push_gpr(ValueType::I64, own_gpr(a));
      return;
    case Opcode::I32WrapI64: {
      if (a.loc == Loc::Const) {
        push_const(ValueType::I32, static_cast<std::uint32_t>(a.bits));
        return;
      }
      const Gpr dst = a.loc == Loc::Reg ? static_cast<Gpr>(a.reg) : take_gpr();
      if (a.loc == Loc::Reg)
        a_.mov(false, dst, dst);
      else if (in_local_register(a))
        a_.mov(false, dst, local_register(a));
      else
        a_.mov(false, dst, entry_mem(a));
      push_gpr(ValueType::I32, dst);
      return;
    }
    default:
      break;
  }
  const Gpr src = read_gpr(a);
  const Gpr dst = is_temp(src) ? src : take_gpr();
  ValueType t = a.type;
  switch (op) {
    case Opcode::I64ExtendI32S:
      a_.movsxd(dst, src);
      t = ValueType::I64;
      break;
    case Opcode::I32Extend8S:
      a_.movsx8(false, dst, src);
      break;
    case Opcode::I32Extend16S:
      a_.movsx16(false, dst, src);
      break;
    case Opcode::I64Extend8S:
      a_.movsx8(true, dst, src);
      break;
    case Opcode::I64Extend16S:
      a_.movsx16(true, dst, src);
      break;
    case Opcode::I64Extend32S:
      a_.movsxd(dst, src);
      break;
    default:
      panic("baseline: not an extension");
  }
  push_gpr(t, dst);
}

void FunctionCompiler::float_binary(Sse op, bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  // Straight into the local the next instruction sets, canonical as a
  // local.set would make it. The first operand goes there first.
  std::int32_t target = result_local(a.type);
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
    if (produced_raw()) canonicalize(dst, f64);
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
  a_.jcc(Cond::P, nan.entry);
  const std::size_t unequal = a_.jcc_short(Cond::NE);
  a_.logic(is_min ? SseLogic::Or : SseLogic::And, dst, other);
  const std::size_t done = a_.jmp_short();
  a_.bind_short(unequal);
  a_.sse(is_min ? Sse::Min : Sse::Max, f64, dst, other);
  a_.bind_short(done);
  a_.bind(nan.back);
  push_xmm(a.type, dst, produced_raw());
}

void FunctionCompiler::float_unary(Opcode op, bool f64) {
  const Entry a = pop();
  switch (op) {
    case Opcode::F32Neg:
    case Opcode::F64Neg:
    case Opcode::F32Abs:
    case Opcode::F64Abs: {
      const bool neg = op == Opcode::F32Neg || op == Opcode::F64Neg;
      const Xmm x = own_canonical_xmm(a);
      if (neg)
        a_.logic(SseLogic::Xor, x, constant(f64 ? Constant::SignF64 : Constant::SignF32));
      else
        a_.logic(SseLogic::And, x, constant(f64 ? Constant::AbsF64 : Constant::AbsF32));
      push_xmm(a.type, x);
      return;
    }
    case Opcode::F32Sqrt:
    case Opcode::F64Sqrt: {
      const Xmm x = own_xmm(a);
      a_.sse(Sse::Sqrt, f64, x, x);
      push_xmm(a.type, x, produced_raw());
      return;
    }
    default:
      break;
  }
  Round mode = Round::Nearest;
  switch (op) {
    case Opcode::F32Ceil:
    case Opcode::F64Ceil:
      mode = Round::Ceil;
      break;
    case Opcode::F32Floor:
    case Opcode::F64Floor:
      mode = Round::Floor;
      break;
    case Opcode::F32Trunc:
    case Opcode::F64Trunc:
      mode = Round::Trunc;
      break;
    default:
      break;
  }
  const Xmm x = own_xmm(a);
  a_.rounds(f64, x, x, mode);
  push_xmm(a.type, x, produced_raw());
}

void FunctionCompiler::float_copysign(bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  const Xmm dst = own_canonical_xmm(a);
  a_.logic(SseLogic::And, dst, constant(f64 ? Constant::AbsF64 : Constant::AbsF32));
  if (b.loc == Loc::Const) {
    const bool negative = f64 ? (b.bits >> 63) != 0 : ((b.bits >> 31) & 1) != 0;
    if (negative) a_.logic(SseLogic::Or, dst, constant(f64 ? Constant::SignF64 : Constant::SignF32));
    push_xmm(a.type, dst);
    return;
  }
  load_xmm(kXmmScratch, b);
  if (b.raw) canonicalize(kXmmScratch, f64);
  a_.logic(SseLogic::And, kXmmScratch, constant(f64 ? Constant::SignF64 : Constant::SignF32));
  a_.logic(SseLogic::Or, dst, kXmmScratch);
  push_xmm(a.type, dst);
}

void FunctionCompiler::float_compare(Opcode op, bool f64) {
  const Entry b = pop();
  const Entry a = pop();
  const bool swap = op == Opcode::F32Lt || op == Opcode::F64Lt || op == Opcode::F32Le || op == Opcode::F64Le;
  const Entry& first = swap ? b : a;
  const Entry& second = swap ? a : b;
  const Xmm lhs = read_xmm(first);
  const Operand rhs = xmm_operand(second);
  if (rhs.kind == Operand::Kind::Reg)
    a_.ucomis(f64, lhs, static_cast<Xmm>(rhs.reg));
  else
    a_.ucomis(f64, lhs, rhs.mem);
  std::uint8_t cc = 0;
  switch (op) {
    case Opcode::F32Eq:
    case Opcode::F64Eq:
      cc = kFloatEqual;
      break;
    case Opcode::F32Ne:
    case Opcode::F64Ne:
      cc = kFloatNotEqual;
      break;
    case Opcode::F32Lt:
    case Opcode::F64Lt:
    case Opcode::F32Gt:
    case Opcode::F64Gt:
      cc = static_cast<std::uint8_t>(Cond::A);
      break;
    default:
      cc = static_cast<std::uint8_t>(Cond::AE);
      break;
  }
  push(Entry{Loc::Flags, ValueType::I32, false, cc, 0, 0});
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
    a_.cvtsi2s(f64, from_wide || !is_signed, dst, src);
    push_xmm(t, dst);
    return;
  }
  // Unsigned 64-bit: halve values with the top bit set, keeping the lowest
  // bit for the rounding, and double the result.
  const Gpr src = own_gpr(a);
  a_.test(true, src, src);
  const std::size_t big = a_.jcc_short(Cond::S);
  a_.cvtsi2s(f64, true, dst, src);
  const std::size_t done = a_.jmp_short();
  a_.bind_short(big);
  a_.mov(true, kScratch, src);
  a_.shift_imm(Shift::Shr, true, kScratch, 1);
  a_.alu_imm(Alu::And, true, src, 1);
  a_.alu(Alu::Or, true, kScratch, src);
  a_.cvtsi2s(f64, true, dst, kScratch);
  a_.sse(Sse::Add, f64, dst, dst);
  a_.bind_short(done);
  push_xmm(t, dst);
}

// Float to integer. Trapping forms: NaN is InvalidConversion, a value whose
// truncation is outside the target range IntegerOverflow. The hardware gives
// its "indefinite" value (the signed minimum) for both, so the fast path only
// checks for that value, and the exact bounds are checked out of line.
void FunctionCompiler::truncate(bool from_f64, bool to_wide, bool is_signed, bool saturating) {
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
    a_.alu_imm(Alu::Cmp, to_wide, dst, 1);
    OutOfLine& o = record(saturating ? OutOfLine::Kind::SatSigned : OutOfLine::Kind::TruncRange);
    if (to_wide) {
      o.low = from_f64 ? double_bits(-9223372036854777856.0) : float_bits(-9223373136366403584.0f);
      o.high = from_f64 ? double_bits(9223372036854775808.0) : float_bits(9223372036854775808.0f);
    } else {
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
    a_.shift_imm(Shift::Shr, true, kScratch, 32);
    OutOfLine& o = record(saturating ? OutOfLine::Kind::SatU32 : OutOfLine::Kind::TruncFail);
    a_.jcc(Cond::NE, o.entry);
    a_.bind(o.back);
    push_gpr(t, dst);
    return;
  }
  a_.ucomis(from_f64, x, constant(from_f64 ? Constant::TwoTo63F64 : Constant::TwoTo63F32));
  OutOfLine& big = record(OutOfLine::Kind::U64Big);
  a_.jcc(Cond::AE, big.entry);
  a_.cvtts2si(from_f64, true, dst, x);
  a_.test(true, dst, dst);
  OutOfLine& negative = record(saturating ? OutOfLine::Kind::SatZero : OutOfLine::Kind::TruncFail);
  a_.jcc(Cond::S, negative.entry);
  a_.bind(big.back);
  a_.bind(negative.back);
  push_gpr(t, dst);
}

void FunctionCompiler::reinterpret(ValueType to) {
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
    const Gpr r = take_gpr();
    a_.mov(is_wide(to), r, entry_mem(a));
    push_gpr(to, r);
    return;
  }
  const Xmm x = own_canonical_xmm(a);
  const Gpr r = take_gpr();
  a_.movd_from_xmm(is_wide(to), r, x);
  push_gpr(to, r);
}

void FunctionCompiler::float_demote_promote(bool to_f64) {
  const Entry a = pop();
  const Xmm x = own_xmm(a);
  a_.cvt_float(to_f64, x, x);
  push_xmm(to_f64 ? ValueType::F64 : ValueType::F32, x, produced_raw());
}

// --- the instruction switch ---------------------------------------------------------

Result<void, Error> FunctionCompiler::emit(const Instruction& in, const InstructionReader& reader) {
  using O = Opcode;
  switch (in.op) {
    case O::Unreachable:
      a_.ud1(static_cast<std::uint8_t>(TrapCode::Unreachable));
      enter_dead();
      break;
    case O::Nop:
      break;
    case O::Block:
      emit_block(in);
      break;
    case O::Loop:
      emit_loop(in);
      break;
    case O::If:
      emit_if(in);
      break;
    case O::Else:
      emit_else();
      break;
    case O::End:
      emit_end();
      break;
    case O::Br:
      emit_br(in.index);
      break;
    case O::BrIf:
      emit_br_if(in.index);
      break;
    case O::BrTable:
      emit_br_table(in, reader);
      break;
    case O::Return:
      emit_return_values();
      a_.jmp(return_label_);
      enter_dead();
      break;
    case O::Call:
      if (in.index < m_.imported_funcs)
        emit_call(m_.types[m_.func_types[in.index]], CallKind::Import, in.index);
      else
        emit_call(m_.types[m_.func_types[in.index]], CallKind::Defined, in.index);
      break;
    case O::CallIndirect:
      emit_call(m_.types[in.index], CallKind::Indirect, in.index);
      break;
    case O::Drop:
      pop();
      break;
    case O::Select:
      emit_select();
      break;
    case O::LocalGet:
      push(Entry{Loc::Local, locals_[in.index].type, false, 0, in.index, 0});
      break;
    case O::LocalSet:
      emit_local_set(in.index);
      break;
    case O::LocalTee:
      emit_local_tee(in.index);
      break;
    case O::GlobalGet:
      emit_global_get(in.index);
      break;
    case O::GlobalSet:
      emit_global_set(in.index);
      break;
    case O::I32Load:
    case O::I64Load:
    case O::F32Load:
    case O::F64Load:
    case O::I32Load8S:
    case O::I32Load8U:
    case O::I32Load16S:
    case O::I32Load16U:
    case O::I64Load8S:
    case O::I64Load8U:
    case O::I64Load16S:
    case O::I64Load16U:
    case O::I64Load32S:
    case O::I64Load32U:
      emit_load(in);
      break;
    case O::I32Store:
    case O::I64Store:
    case O::F32Store:
    case O::F64Store:
    case O::I32Store8:
    case O::I32Store16:
    case O::I64Store8:
    case O::I64Store16:
    case O::I64Store32:
      emit_store(in);
      break;
    case O::MemorySize: {
      uses_context_ = true;
      const Gpr r = take_gpr();
      a_.mov(true, kScratch, Mem::at(kContext, vm_offset::memory));
      a_.mov(true, r, Mem::at(kScratch, offsetof(VmMemory, size_bytes)));
      a_.shift_imm(Shift::Shr, true, r, 16);
      push_gpr(ValueType::I32, r);
      break;
    }
    case O::MemoryGrow:
      emit_helper_call(offsetof(HelperTable, memory_grow), {}, 1, true);
      break;
    case O::I32Const:
      push_const(ValueType::I32, static_cast<std::uint32_t>(in.constant));
      break;
    case O::I64Const:
      push_const(ValueType::I64, in.constant);
      break;
    case O::F32Const:
      push_const(ValueType::F32, static_cast<std::uint32_t>(in.constant));
      break;
    case O::F64Const:
      push_const(ValueType::F64, in.constant);
      break;
    case O::MemoryInit: {
      const std::uint32_t imm[] = {in.index};
      emit_helper_call(offsetof(HelperTable, memory_init), imm, 3, false);
      break;
    }
    case O::DataDrop: {
      const std::uint32_t imm[] = {in.index};
      emit_helper_call(offsetof(HelperTable, data_drop), imm, 0, false);
      break;
    }
    case O::MemoryCopy:
      emit_helper_call(offsetof(HelperTable, memory_copy), {}, 3, false);
      break;
    case O::MemoryFill:
      emit_helper_call(offsetof(HelperTable, memory_fill), {}, 3, false);
      break;
    case O::TableInit: {
      const std::uint32_t imm[] = {in.index, in.index2};
      emit_helper_call(offsetof(HelperTable, table_init), imm, 3, false);
      break;
    }
    case O::ElemDrop: {
      const std::uint32_t imm[] = {in.index};
      emit_helper_call(offsetof(HelperTable, elem_drop), imm, 0, false);
      break;
    }
    case O::TableCopy: {
      const std::uint32_t imm[] = {in.index, in.index2};
      emit_helper_call(offsetof(HelperTable, table_copy), imm, 3, false);
      break;
    }
    case O::I32Eqz:
      int_eqz(false);
      break;
    case O::I64Eqz:
      int_eqz(true);
      break;
    case O::I32Eq:
      int_compare(Cond::E, false);
      break;
    case O::I32Ne:
      int_compare(Cond::NE, false);
      break;
    case O::I32LtS:
      int_compare(Cond::L, false);
      break;
    case O::I32LtU:
      int_compare(Cond::B, false);
      break;
    case O::I32GtS:
      int_compare(Cond::G, false);
      break;
    case O::I32GtU:
      int_compare(Cond::A, false);
      break;
    case O::I32LeS:
      int_compare(Cond::LE, false);
      break;
    case O::I32LeU:
      int_compare(Cond::BE, false);
      break;
    case O::I32GeS:
      int_compare(Cond::GE, false);
      break;
    case O::I32GeU:
      int_compare(Cond::AE, false);
      break;
    case O::I64Eq:
      int_compare(Cond::E, true);
      break;
    case O::I64Ne:
      int_compare(Cond::NE, true);
      break;
    case O::I64LtS:
      int_compare(Cond::L, true);
      break;
    case O::I64LtU:
      int_compare(Cond::B, true);
      break;
    case O::I64GtS:
      int_compare(Cond::G, true);
      break;
    case O::I64GtU:
      int_compare(Cond::A, true);
      break;
    case O::I64LeS:
      int_compare(Cond::LE, true);
      break;
    case O::I64LeU:
      int_compare(Cond::BE, true);
      break;
    case O::I64GeS:
      int_compare(Cond::GE, true);
      break;
    case O::I64GeU:
      int_compare(Cond::AE, true);
      break;
    case O::F32Eq:
    case O::F32Ne:
    case O::F32Lt:
    case O::F32Gt:
    case O::F32Le:
    case O::F32Ge:
      float_compare(in.op, false);
      break;
    case O::F64Eq:
    case O::F64Ne:
    case O::F64Lt:
    case O::F64Gt:
    case O::F64Le:
    case O::F64Ge:
      float_compare(in.op, true);
      break;
    case O::I32Clz:
    case O::I32Ctz:
    case O::I32Popcnt:
      int_bit_count(in.op, false);
      break;
    case O::I64Clz:
    case O::I64Ctz:
    case O::I64Popcnt:
      int_bit_count(in.op, true);
      break;
    case O::I32Add:
      int_binary(Alu::Add, false, true);
      break;
    case O::I32Sub:
      int_binary(Alu::Sub, false, false);
      break;
    case O::I32And:
      int_binary(Alu::And, false, true);
      break;
    case O::I32Or:
      int_binary(Alu::Or, false, true);
      break;
    case O::I32Xor:
      int_binary(Alu::Xor, false, true);
      break;
    case O::I64Add:
      int_binary(Alu::Add, true, true);
      break;
    case O::I64Sub:
      int_binary(Alu::Sub, true, false);
      break;
    case O::I64And:
      int_binary(Alu::And, true, true);
      break;
    case O::I64Or:
      int_binary(Alu::Or, true, true);
      break;
    case O::I64Xor:
      int_binary(Alu::Xor, true, true);
      break;
    case O::I32Mul:
      int_mul(false);
      break;
    case O::I64Mul:
      int_mul(true);
      break;
    case O::I32DivS:
      int_divide(false, true, false);
      break;
    case O::I32DivU:
      int_divide(false, false, false);
      break;
    case O::I32RemS:
      int_divide(false, true, true);
      break;
    case O::I32RemU:
      int_divide(false, false, true);
      break;
    case O::I64DivS:
      int_divide(true, true, false);
      break;
    case O::I64DivU:
      int_divide(true, false, false);
      break;
    case O::I64RemS:
      int_divide(true, true, true);
      break;
    case O::I64RemU:
      int_divide(true, false, true);
      break;
    case O::I32Shl:
      int_shift(Shift::Shl, false);
      break;
    case O::I32ShrS:
      int_shift(Shift::Sar, false);
      break;
    case O::I32ShrU:
      int_shift(Shift::Shr, false);
      break;
    case O::I32Rotl:
      int_shift(Shift::Rol, false);
      break;
    case O::I32Rotr:
      int_shift(Shift::Ror, false);
      break;
    case O::I64Shl:
      int_shift(Shift::Shl, true);
      break;
    case O::I64ShrS:
      int_shift(Shift::Sar, true);
      break;
    case O::I64ShrU:
      int_shift(Shift::Shr, true);
      break;
    case O::I64Rotl:
      int_shift(Shift::Rol, true);
      break;
    case O::I64Rotr:
      int_shift(Shift::Ror, true);
      break;
    case O::F32Abs:
    case O::F32Neg:
    case O::F32Ceil:
    case O::F32Floor:
    case O::F32Trunc:
    case O::F32Nearest:
    case O::F32Sqrt:
      float_unary(in.op, false);
      break;
    case O::F64Abs:
    case O::F64Neg:
    case O::F64Ceil:
    case O::F64Floor:
    case O::F64Trunc:
    case O::F64Nearest:
    case O::F64Sqrt:
      float_unary(in.op, true);
      break;
    case O::F32Add:
      float_binary(Sse::Add, false);
      break;
    case O::F32Sub:
      float_binary(Sse::Sub, false);
      break;
    case O::F32Mul:
      float_binary(Sse::Mul, false);
      break;
    case O::F32Div:
      float_binary(Sse::Div, false);
      break;
    case O::F64Add:
      float_binary(Sse::Add, true);
      break;
    case O::F64Sub:
      float_binary(Sse::Sub, true);
      break;
    case O::F64Mul:
      float_binary(Sse::Mul, true);
      break;
    case O::F64Div:
      float_binary(Sse::Div, true);
      break;
    case O::F32Min:
      float_min_max(true, false);
      break;
    case O::F32Max:
      float_min_max(false, false);
      break;
    case O::F64Min:
      float_min_max(true, true);
      break;
    case O::F64Max:
      float_min_max(false, true);
      break;
    case O::F32Copysign:
      float_copysign(false);
      break;
    case O::F64Copysign:
      float_copysign(true);
      break;
    case O::I32WrapI64:
    case O::I64ExtendI32S:
    case O::I64ExtendI32U:
    case O::I32Extend8S:
    case O::I32Extend16S:
    case O::I64Extend8S:
    case O::I64Extend16S:
    case O::I64Extend32S:
      int_extend(in.op);
      break;
    case O::I32TruncF32S:
      truncate(false, false, true, false);
      break;
    case O::I32TruncF32U:
      truncate(false, false, false, false);
      break;
    case O::I32TruncF64S:
      truncate(true, false, true, false);
      break;
    case O::I32TruncF64U:
      truncate(true, false, false, false);
      break;
    case O::I64TruncF32S:
      truncate(false, true, true, false);
      break;
    case O::I64TruncF32U:
      truncate(false, true, false, false);
      break;
    case O::I64TruncF64S:
      truncate(true, true, true, false);
      break;
    case O::I64TruncF64U:
      truncate(true, true, false, false);
      break;
    case O::I32TruncSatF32S:
      truncate(false, false, true, true);
      break;
    case O::I32TruncSatF32U:
      truncate(false, false, false, true);
      break;
    case O::I32TruncSatF64S:
      truncate(true, false, true, true);
      break;
    case O::I32TruncSatF64U:
      truncate(true, false, false, true);
      break;
    case O::I64TruncSatF32S:
      truncate(false, true, true, true);
      break;
    case O::I64TruncSatF32U:
      truncate(false, true, false, true);
      break;
    case O::I64TruncSatF64S:
      truncate(true, true, true, true);
      break;
    case O::I64TruncSatF64U:
      truncate(true, true, false, true);
      break;
    case O::F32ConvertI32S:
      convert_to_float(false, false, true);
      break;
    case O::F32ConvertI32U:
      convert_to_float(false, false, false);
      break;
    case O::F32ConvertI64S:
      convert_to_float(false, true, true);
      break;
    case O::F32ConvertI64U:
      convert_to_float(false, true, false);
      break;
    case O::F64ConvertI32S:
      convert_to_float(true, false, true);
      break;
    case O::F64ConvertI32U:
      convert_to_float(true, false, false);
      break;
    case O::F64ConvertI64S:
      convert_to_float(true, true, true);
      break;
    case O::F64ConvertI64U:
      convert_to_float(true, true, false);
      break;
    case O::F32DemoteF64:
      float_demote_promote(false);
      break;
    case O::F64PromoteF32:
      float_demote_promote(true);
      break;
    case O::I32ReinterpretF32:
      reinterpret(ValueType::I32);
      break;
    case O::I64ReinterpretF64:
      reinterpret(ValueType::I64);
      break;
    case O::F32ReinterpretI32:
      reinterpret(ValueType::F32);
      break;
    case O::F64ReinterpretI64:
      reinterpret(ValueType::F64);
      break;
  }
  return {};
}

// --- out-of-line code ----------------------------------------------------------------

void FunctionCompiler::emit_out_of_line(OutOfLine& o) {
  a_.bind(o.entry);
  const auto x = static_cast<Xmm>(o.xmm);
  const auto r = static_cast<Gpr>(o.gpr);
  switch (o.kind) {
    case OutOfLine::Kind::NanFix:
      a_.movs(o.f64, x, constant(o.f64 ? Constant::NanF64 : Constant::NanF32));
      break;
    case OutOfLine::Kind::MinMaxNan:
      a_.sse(Sse::Add, o.f64, x, static_cast<Xmm>(o.xmm2));
      break;
    case OutOfLine::Kind::TruncRange:
      a_.ucomis(o.f64, x, x);
      a_.jcc(Cond::P, trap(TrapCode::InvalidConversion));
      a_.ucomis(o.f64, x, pool_scalar(o.low));
      a_.jcc(Cond::BE, trap(TrapCode::IntegerOverflow));
      a_.ucomis(o.f64, x, pool_scalar(o.high));
      a_.jcc(Cond::AE, trap(TrapCode::IntegerOverflow));
      break;
    case OutOfLine::Kind::TruncFail:
      a_.ucomis(o.f64, x, x);
      a_.jcc(Cond::P, trap(TrapCode::InvalidConversion));
      a_.jmp(trap(TrapCode::IntegerOverflow));
      return;
    case OutOfLine::Kind::U64Big: {
      a_.movaps(kXmmScratch, x);
      a_.sse(Sse::Sub, o.f64, kXmmScratch, constant(o.f64 ? Constant::TwoTo63F64 : Constant::TwoTo63F32));
      a_.cvtts2si(o.f64, true, r, kXmmScratch);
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
      a_.mov_imm(r, 0);
      a_.jcc(Cond::BE, o.back);
      a_.mov_imm(r, 0xFFFFFFFFu);
      break;
    case OutOfLine::Kind::SatZero:
      a_.alu(Alu::Xor, false, r, r);
      break;
  }
  a_.jmp(o.back);
}

// --- the function --------------------------------------------------------------------

// A first walk over the body weighs each integer local's uses by loop depth;
// the heaviest live in registers for the whole function: callee-saved ones,
// the context's and the memory base's when the function needs neither, and
// in a function that calls nothing some caller-saved ones too.
void FunctionCompiler::choose_local_registers(InstructionReader reader) {
  std::vector<std::uint32_t> weight(locals_.size(), 0);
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
    gpr_pool_ &= static_cast<std::uint16_t>(~bit(r));
    gpr_free_ &= static_cast<std::uint16_t>(~bit(r));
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
    xmm_pool_ &= static_cast<std::uint16_t>(~(1u << r));
    xmm_free_ &= static_cast<std::uint16_t>(~(1u << r));
  }
}

// Parameters to where they live: frame slots first (only reading argument
// registers), then the registers of locals, which may be other parameters'
// argument registers, as one parallel move.
void FunctionCompiler::store_parameters() {
  if (has_result_pointer(type_)) a_.mov(true, Mem::at(Gpr::Rbp, kResultPointerDisp), Gpr::Rsi);
  std::array<RegMove, 16> moves;
  std::size_t move_count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ArgAssigner assigner(has_result_pointer(type_));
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
    KEX_TRY(emit(in, reader));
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

}  // namespace

Result<MachineCode, Error> compile_function(const Module& module, std::uint32_t function_index,
                                            const Config& config) {
  return FunctionCompiler(module, function_index, config).compile();
}

}  // namespace kex::engine::internal::baseline
