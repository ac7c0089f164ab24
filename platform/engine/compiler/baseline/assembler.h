// A small x86-64 assembler for the single-pass code generator: the
// instructions it emits (general-purpose, SSE up to SSE4.1, POPCNT), encoded
// straight into a growing byte buffer. Forward jumps and RIP-relative
// references go through labels whose pending uses are chained through the
// 32-bit fields they will hold, so binding a label allocates nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/panic.h"

namespace kex::engine::internal::baseline {

// Encodes x86-64 instructions into a byte buffer that grows on demand. An instruction method picks
// an opcode and passes it to a shared core, which reserves room, then writes prefix, REX, opcode
// and operand bytes in the order the processor requires; immediates follow from the instruction
// method itself. Register and operation enums hold the hardware numbers, so they are used in the
// encoding directly. Code positions are offsets rather than pointers, since growing moves the
// buffer. References to unbound labels form a chain inside the code, and binding a label walks
// that chain to fill in the distances.
enum class Gpr : std::uint8_t {
  Rax,
  Rcx,
  Rdx,
  Rbx,
  Rsp,
  Rbp,
  Rsi,
  Rdi,
  R8,
  R9,
  R10,
  R11,
  R12,
  R13,
  R14,
  R15
};
enum class Xmm : std::uint8_t { X0, X1, X2, X3, X4, X5, X6, X7, X8, X9, X10, X11, X12, X13, X14, X15 };

// Condition codes in their encoding order.
enum class Cond : std::uint8_t { O, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };

// Conditions come in opposite pairs that differ in the lowest bit: E is 4 and NE is 5. Reordering
// Cond would break this.
inline Cond negate(Cond c) { return static_cast<Cond>(static_cast<std::uint8_t>(c) ^ 1); }

// The enum position is the register number. Its low three bits go into ModRM, SIB or the opcode
// and the fourth into REX, so R9 is written as 1 plus a REX bit.
constexpr unsigned code(Gpr r) { return static_cast<unsigned>(r); }
constexpr unsigned code(Xmm r) { return static_cast<unsigned>(r); }

// A place in code: bound to an offset, or with a chain of pending 32-bit
// uses (each holds the offset of the previous use, -1 ending the chain).
struct Label {
  std::int32_t bound = -1;
  std::int32_t chain = -1;
  bool is_bound() const { return bound >= 0; }
  // True only while uses are pending: binding empties the chain, and later uses are written
  // directly without joining it.
  bool is_used() const { return chain >= 0; }
};

// A memory operand: [base + index * 2^scale + disp], or [rip + label].
struct Mem {
  Gpr base = Gpr::Rax;
  // Number 4 in the index field means no index to the processor, so Rsp cannot serve as one. R12
  // shares the low bits but has its REX bit set and works.
  Gpr index = Gpr::Rsp;  // Rsp: no index
  std::uint8_t scale = 0;
  bool rip = false;
  std::int32_t disp = 0;
  Label* label = nullptr;  // rip-relative target

  static Mem at(Gpr base, std::int32_t disp = 0) { return Mem{base, Gpr::Rsp, 0, false, disp, nullptr}; }
  static Mem indexed(Gpr base, Gpr index, std::uint8_t scale, std::int32_t disp = 0) {
    return Mem{base, index, scale, false, disp, nullptr};
  }
  static Mem rip_label(Label& label) { return Mem{Gpr::Rax, Gpr::Rsp, 0, true, 0, &label}; }
  bool has_index() const { return index != Gpr::Rsp; }
};

// The value serves twice: shifted left by three it forms the opcode of the register forms, and as
// it stands it is the ModRM.reg digit of the immediate forms.
enum class Alu : std::uint8_t { Add = 0, Or = 1, Adc = 2, Sbb = 3, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
// The values are the ModRM.reg digits that select the operation within one shared opcode.
enum class Shift : std::uint8_t { Rol = 0, Ror = 1, Shl = 4, Shr = 5, Sar = 7 };
enum class Unary : std::uint8_t { Not = 2, Neg = 3, Mul = 4, Imul = 5, Div = 6, Idiv = 7 };
// Scalar SSE arithmetic by its opcode byte (after F3 or F2 0F).
enum class Sse : std::uint8_t {
  Sqrt = 0x51,
  Add = 0x58,
  Mul = 0x59,
  Sub = 0x5C,
  Min = 0x5D,
  Div = 0x5E,
  Max = 0x5F
};
// Packed bitwise SSE by its opcode byte (after 0F, single-precision form).
enum class SseLogic : std::uint8_t { And = 0x54, Andn = 0x55, Or = 0x56, Xor = 0x57 };
// roundss/roundsd modes, with the precision exception suppressed.
enum class Round : std::uint8_t { Nearest = 8, Floor = 9, Ceil = 10, Trunc = 11 };

// Owns the code buffer. Emitting methods append at the end, while patch32 and the bind methods
// rewrite fields already written.
class Assembler {
 public:
  explicit Assembler(std::size_t capacity = 256) : bytes_(new std::uint8_t[capacity]), capacity_(capacity) {}

  std::size_t size() const { return size_; }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  // Makes room for `n` more bytes; every instruction reserves once, then
  // writes unchecked.
  void reserve(std::size_t n) {
    // Must run before the writes it covers, as byte, put32 and put64 do not check the capacity.
    if (size_ + n > capacity_) grow(size_ + n);
  }

  void byte(std::uint8_t b) { bytes_[size_++] = b; }
  // memcpy allows an unaligned position and keeps the host's byte order, which on x86-64 is the
  // little-endian order the instructions need.
  void put32(std::uint32_t v) {
    std::memcpy(bytes_.get() + size_, &v, 4);
    size_ += 4;
  }
  void put64(std::uint64_t v) {
    std::memcpy(bytes_.get() + size_, &v, 8);
    size_ += 8;
  }
  void patch32(std::size_t at, std::uint32_t v) { std::memcpy(bytes_.get() + at, &v, 4); }
  std::uint32_t read32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, bytes_.get() + at, 4);
    return v;
  }
  void align(std::size_t alignment, std::uint8_t fill) {
    // At most alignment - 1 bytes are added, so this is enough: from size 13, aligning to 8 adds
    // three. The alignment must not be zero.
    reserve(alignment);
    while (size_ % alignment != 0) byte(fill);
  }

  // --- labels ---------------------------------------------------------------

  void bind(Label& label) { bind_at(label, static_cast<std::int32_t>(size_)); }
  // Resolves the pending uses, newest first. With uses at 2 and 10 and target 20, the field at 10
  // holds 2 and receives 20 - 14 = 6; the field at 2 holds -1 and receives 20 - 6 = 14. The target
  // must not be negative, or the label would still count as unbound.
  void bind_at(Label& label, std::int32_t target) {
    label.bound = target;
    std::int32_t use = label.chain;
    while (use >= 0) {
      // The link lives in the field about to be overwritten, so it has to be read first.
      const auto next = static_cast<std::int32_t>(read32(use));
      patch32(use, static_cast<std::uint32_t>(target - (use + 4)));
      use = next;
    }
    label.chain = -1;
  }
  // A 32-bit field relative to the end of the field, referring to `label`.
  void label_field(Label& label) {
    // The processor counts from the end of the instruction, so the field must be its last bytes
    // for this distance to be right.
    const auto here = static_cast<std::int32_t>(size_);
    if (label.is_bound()) {
      put32(static_cast<std::uint32_t>(label.bound - (here + 4)));
      return;
    }
    // The label is not bound yet: the field stores the previous use and becomes the new head of
    // the chain.
    put32(static_cast<std::uint32_t>(label.chain));
    label.chain = here;
  }

  // --- encoding core ----------------------------------------------------------

  // REX with W, R (ModRM.reg), X (SIB.index), B (ModRM.rm or SIB.base);
  // `force` emits it even when empty (byte registers spl..dil).
  void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false) {
    // 0x40 is the empty prefix. A 64-bit operation with R9 in the reg field and Rax as base gives
    // 0x40 + 8 + 4 = 0x4C.
    const unsigned r =
        0x40 | (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 | ((base >> 3) & 1);
    if (r != 0x40 || force) byte(static_cast<std::uint8_t>(r));
  }
  void rex_rm(bool w, unsigned reg, const Mem& m, bool force = false) {
    rex(w, reg, m.rip ? 0 : code(m.index), m.rip ? 0 : code(m.base), force);
  }
  void modrm_reg(unsigned reg, unsigned rm) {
    // The top two bits set mean that rm is a register and not an address; reg 1 with rm 2 gives
    // 0xCA.
    byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
  }
  void modrm_mem(unsigned reg, const Mem& m) {
    if (m.rip) {
      // Mode 0 with rm 5 selects rip plus a 32-bit displacement in 64-bit code.
      byte(static_cast<std::uint8_t>(0x05 | (reg & 7) << 3));
      if (m.label != nullptr)
        label_field(*m.label);
      else
        put32(static_cast<std::uint32_t>(m.disp));
      return;
    }
    const unsigned base = code(m.base) & 7;
    // An rm of 4 announces a SIB byte, so Rsp and R12 as base need one even without an index. [rsp
    // + 8] with reg 0 becomes 44 24 08.
    const bool sib = m.has_index() || base == 4;
    unsigned mod;
    // Base bits 5 in mode 0 mean no base register, so Rbp and R13 take a one-byte displacement of
    // zero instead: [rbp] with reg 0 becomes 45 00.
    if (m.disp == 0 && base != 5)
      mod = 0;
    else if (m.disp >= -128 && m.disp <= 127)
      mod = 1;
    else
      mod = 2;
    byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | (sib ? 4 : base)));
    if (sib) byte(static_cast<std::uint8_t>(m.scale << 6 | (code(m.index) & 7) << 3 | base));
    if (mod == 1) byte(static_cast<std::uint8_t>(m.disp));
    if (mod == 2) put32(static_cast<std::uint32_t>(m.disp));
  }

  // [prefix] [REX] opcode bytes, register operands.
  void op_rr(std::uint8_t prefix, bool w, std::uint32_t opcode, unsigned opcode_len, unsigned reg,
             unsigned rm, bool byte_regs = false) {
    // An x86 instruction has at most 15 bytes, so this also covers an immediate that the caller
    // appends afterwards without reserving.
    reserve(16);
    // The prefix has to precede REX, because a REX byte not directly before the opcode is ignored.
    if (prefix != 0) byte(prefix);
    // In byte instructions the numbers 4 to 7 mean ah, ch, dh and bh unless a REX byte is present;
    // forcing one selects spl, bpl, sil and dil.
    rex(w, reg, 0, rm, byte_regs && (reg >= 4 || rm >= 4));
    opcode_bytes(opcode, opcode_len);
    modrm_reg(reg, rm);
  }
  void op_rm(std::uint8_t prefix, bool w, std::uint32_t opcode, unsigned opcode_len, unsigned reg,
             const Mem& m, bool byte_reg = false) {
    reserve(16);
    if (prefix != 0) byte(prefix);
    // The registers of an address are full width, so only the reg operand can be a byte register
    // here.
    rex_rm(w, reg, m, byte_reg && reg >= 4);
    opcode_bytes(opcode, opcode_len);
    modrm_mem(reg, m);
  }
  void opcode_bytes(std::uint32_t opcode, unsigned len) {
    // Writes the highest byte first, so the opcode reads as in the manuals: 0x0F3A0B with length 3
    // gives 0F 3A 0B.
    for (unsigned k = len; k > 0; --k) byte(static_cast<std::uint8_t>(opcode >> (8 * (k - 1))));
  }

  // --- general-purpose instructions ------------------------------------------

  void mov(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x89, 1, code(src), code(dst)); }
  void mov(bool w, Gpr dst, const Mem& src) { op_rm(0, w, 0x8B, 1, code(dst), src); }
  void mov(bool w, const Mem& dst, Gpr src) { op_rm(0, w, 0x89, 1, code(src), dst); }
  // Stores of 1, 2, 4 or 8 bytes.
  void store(unsigned bytes, const Mem& dst, Gpr src) {
    switch (bytes) {
      case 1:
        op_rm(0, false, 0x88, 1, code(src), dst, true);
        return;
      case 2:
        op_rm(0x66, false, 0x89, 1, code(src), dst);
        return;
      default:
        op_rm(0, bytes == 8, 0x89, 1, code(src), dst);
        return;
    }
  }
  // Stores an immediate of 1, 2, 4 bytes, or 8 bytes sign-extended from 32.
  void store_imm(unsigned bytes, const Mem& dst, std::int32_t imm) {
    switch (bytes) {
      case 1:
        op_rm(0, false, 0xC6, 1, 0, dst);
        byte(static_cast<std::uint8_t>(imm));
        return;
      case 2:
        op_rm(0x66, false, 0xC7, 1, 0, dst);
        // The 0x66 prefix shrinks the immediate to 16 bits, so exactly two bytes must follow, low
        // byte first.
        byte(static_cast<std::uint8_t>(imm));
        byte(static_cast<std::uint8_t>(imm >> 8));
        return;
      default:
        op_rm(0, bytes == 8, 0xC7, 1, 0, dst);
        put32(static_cast<std::uint32_t>(imm));
        return;
    }
  }
  // The shortest move of a 64-bit constant (a 32-bit one zero-extends).
  void mov_imm(Gpr dst, std::uint64_t imm) {
    reserve(16);
    // Writing a 32-bit register clears its upper half, so this form takes 5 or 6 bytes. Zero also
    // goes through mov, which leaves the flags as they were.
    if (imm <= 0xFFFFFFFFu) {
      rex(false, 0, 0, code(dst));
      byte(static_cast<std::uint8_t>(0xB8 | (code(dst) & 7)));
      put32(static_cast<std::uint32_t>(imm));
    } else if (static_cast<std::int64_t>(imm) >= INT32_MIN && static_cast<std::int64_t>(imm) < 0) {
      rex(true, 0, 0, code(dst));
      byte(0xC7);
      modrm_reg(0, code(dst));
      put32(static_cast<std::uint32_t>(imm));
    } else {
      rex(true, 0, 0, code(dst));
      byte(static_cast<std::uint8_t>(0xB8 | (code(dst) & 7)));
      put64(imm);
    }
  }
  // Zero, sign or plain moves from narrower sources: movzx, movsx, movsxd.
  void movzx8(Gpr dst, Gpr src) { op_rr(0, false, 0x0FB6, 2, code(dst), code(src), true); }
  void movzx8(Gpr dst, const Mem& src) { op_rm(0, false, 0x0FB6, 2, code(dst), src); }
  void movzx16(Gpr dst, const Mem& src) { op_rm(0, false, 0x0FB7, 2, code(dst), src); }
  void movsx8(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x0FBE, 2, code(dst), code(src), true); }
  void movsx8(bool w, Gpr dst, const Mem& src) { op_rm(0, w, 0x0FBE, 2, code(dst), src); }
  void movsx16(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x0FBF, 2, code(dst), code(src)); }
  void movsx16(bool w, Gpr dst, const Mem& src) { op_rm(0, w, 0x0FBF, 2, code(dst), src); }
  void movzx16(Gpr dst, Gpr src) { op_rr(0, false, 0x0FB7, 2, code(dst), code(src)); }
  void movsxd(Gpr dst, Gpr src) { op_rr(0, true, 0x63, 1, code(dst), code(src)); }
  void movsxd(Gpr dst, const Mem& src) { op_rm(0, true, 0x63, 1, code(dst), src); }
  void lea(bool w, Gpr dst, const Mem& src) { op_rm(0, w, 0x8D, 1, code(dst), src); }

  void alu(Alu op, bool w, Gpr dst, Gpr src) {
    // The destination is the rm operand here: Cmp gives 7 * 8 + 1 = 0x39. The form that reads
    // memory adds 3 instead and has the destination in reg.
    op_rr(0, w, static_cast<std::uint32_t>(op) << 3 | 1, 1, code(src), code(dst));
  }
  void alu(Alu op, bool w, Gpr dst, const Mem& src) {
    op_rm(0, w, static_cast<std::uint32_t>(op) << 3 | 3, 1, code(dst), src);
  }
  void alu(Alu op, bool w, const Mem& dst, Gpr src) {
    op_rm(0, w, static_cast<std::uint32_t>(op) << 3 | 1, 1, code(src), dst);
  }
  void alu_imm(Alu op, bool w, Gpr dst, std::int32_t imm) {
    // The one-byte immediate is sign-extended by the processor, so 127 fits but 128 takes the
    // four-byte form.
    if (imm >= -128 && imm <= 127) {
      op_rr(0, w, 0x83, 1, static_cast<unsigned>(op), code(dst));
      byte(static_cast<std::uint8_t>(imm));
      return;
    }
    op_rr(0, w, 0x81, 1, static_cast<unsigned>(op), code(dst));
    put32(static_cast<std::uint32_t>(imm));
  }
  void alu_imm(Alu op, bool w, const Mem& dst, std::int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      op_rm(0, w, 0x83, 1, static_cast<unsigned>(op), dst);
      byte(static_cast<std::uint8_t>(imm));
      return;
    }
    op_rm(0, w, 0x81, 1, static_cast<unsigned>(op), dst);
    put32(static_cast<std::uint32_t>(imm));
  }
  void test(bool w, Gpr a, Gpr b) { op_rr(0, w, 0x85, 1, code(b), code(a)); }
  void test_imm(bool w, Gpr a, std::int32_t imm) {
    // test has no form with a sign-extended byte, so the immediate takes four bytes whatever its
    // value.
    op_rr(0, w, 0xF7, 1, 0, code(a));
    put32(static_cast<std::uint32_t>(imm));
  }
  void imul(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x0FAF, 2, code(dst), code(src)); }
  void imul(bool w, Gpr dst, const Mem& src) { op_rm(0, w, 0x0FAF, 2, code(dst), src); }
  // Stores src times the immediate in dst and leaves src intact when the two registers differ.
  void imul_imm(bool w, Gpr dst, Gpr src, std::int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      op_rr(0, w, 0x6B, 1, code(dst), code(src));
      byte(static_cast<std::uint8_t>(imm));
      return;
    }
    op_rr(0, w, 0x69, 1, code(dst), code(src));
    put32(static_cast<std::uint32_t>(imm));
  }
  void imul_imm(bool w, Gpr dst, const Mem& src, std::int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      op_rm(0, w, 0x6B, 1, code(dst), src);
      byte(static_cast<std::uint8_t>(imm));
      return;
    }
    op_rm(0, w, 0x69, 1, code(dst), src);
    put32(static_cast<std::uint32_t>(imm));
  }
  // Mul, Imul, Div and Idiv work on rax and rdx implicitly. Before a division the caller must set
  // up rdx: zero for Div, the sign from cdq or cqo for Idiv.
  void unary(Unary op, bool w, Gpr rm) { op_rr(0, w, 0xF7, 1, static_cast<unsigned>(op), code(rm)); }
  void unary(Unary op, bool w, const Mem& rm) { op_rm(0, w, 0xF7, 1, static_cast<unsigned>(op), rm); }
  // The count is taken from cl, and the processor uses its low 5 bits, or 6 for a 64-bit operand.
  void shift_cl(Shift op, bool w, Gpr dst) { op_rr(0, w, 0xD3, 1, static_cast<unsigned>(op), code(dst)); }
  void shift_imm(Shift op, bool w, Gpr dst, std::uint8_t count) {
    op_rr(0, w, 0xC1, 1, static_cast<unsigned>(op), code(dst));
    byte(count);
  }
  // btc dst, bit
  void btc_imm(bool w, Gpr dst, std::uint8_t bit) {
    op_rr(0, w, 0x0FBA, 2, 7, code(dst));
    byte(bit);
  }
  // A zero source sets the zero flag and gives no usable result, so callers must handle that case;
  // the same holds for bsf.
  void bsr(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x0FBD, 2, code(dst), code(src)); }
  void bsf(bool w, Gpr dst, Gpr src) { op_rr(0, w, 0x0FBC, 2, code(dst), code(src)); }
  void popcnt(bool w, Gpr dst, Gpr src) { op_rr(0xF3, w, 0x0FB8, 2, code(dst), code(src)); }
  // Writes the low byte alone; the other bits of the register keep their old value until cleared
  // or extended.
  void setcc(Cond c, Gpr dst) { op_rr(0, false, 0x0F90 | static_cast<unsigned>(c), 2, 0, code(dst), true); }
  // With w false the upper half of dst is cleared even when the condition does not hold.
  void cmov(Cond c, bool w, Gpr dst, Gpr src) {
    op_rr(0, w, 0x0F40 | static_cast<unsigned>(c), 2, code(dst), code(src));
  }
  // The memory operand is read whether or not the condition holds, so its address must be
  // readable.
  void cmov(Cond c, bool w, Gpr dst, const Mem& src) {
    op_rm(0, w, 0x0F40 | static_cast<unsigned>(c), 2, code(dst), src);
  }
  // byte registers: and/or dst8, src8
  void and8(Gpr dst, Gpr src) { op_rr(0, false, 0x20, 1, code(src), code(dst), true); }
  void or8(Gpr dst, Gpr src) { op_rr(0, false, 0x08, 1, code(src), code(dst), true); }
  // Spreads the sign of eax over edx, as a 32-bit Idiv needs; cqo does the same for rax and rdx.
  void cdq() {
    reserve(1);
    byte(0x99);
  }
  void cqo() {
    reserve(2);
    byte(0x48);
    byte(0x99);
  }
  // rep stosq: rcx quadwords of rax to [rdi].
  void rep_stosq() {
    reserve(3);
    // The instruction changes rdi and leaves rcx at zero, so neither keeps its value.
    byte(0xF3);
    byte(0x48);
    byte(0xAB);
  }
  void push(Gpr r) {
    reserve(2);
    // push and pop are 64 bits wide without REX.W; the prefix appears just for R8 to R15.
    rex(false, 0, 0, code(r));
    byte(static_cast<std::uint8_t>(0x50 | (code(r) & 7)));
  }
  void pop(Gpr r) {
    reserve(2);
    rex(false, 0, 0, code(r));
    byte(static_cast<std::uint8_t>(0x58 | (code(r) & 7)));
  }
  void ret() {
    reserve(1);
    byte(0xC3);
  }
  void leave() {
    reserve(1);
    byte(0xC9);
  }
  // ud1 eax, [rax + code]: the trap instruction the signal handler decodes.
  void ud1(std::uint8_t trap_code) {
    reserve(4);
    byte(0x0F);
    byte(0xB9);
    // This operand byte announces a one-byte displacement, which makes the trap code the fourth
    // byte of the instruction.
    byte(0x40);
    byte(trap_code);
  }

  void jmp(Label& target) {
    reserve(8);
    if (target.is_bound()) {
      // The distance counts from the end of the two-byte form: from offset 200 to target 100 it is
      // 100 - 202 = -102, written EB 9A. Testing the lower limit alone relies on bound labels
      // lying behind the current position.
      const std::int64_t rel = target.bound - static_cast<std::int64_t>(size_ + 2);
      if (rel >= -128) {
        byte(0xEB);
        byte(static_cast<std::uint8_t>(rel));
        return;
      }
    }
    // An unbound target's distance is still unknown, so it gets the 32-bit form that the chain
    // needs.
    byte(0xE9);
    label_field(target);
  }
  void jcc(Cond c, Label& target) {
    reserve(8);
    if (target.is_bound()) {
      const std::int64_t rel = target.bound - static_cast<std::int64_t>(size_ + 2);
      if (rel >= -128) {
        byte(static_cast<std::uint8_t>(0x70 | static_cast<unsigned>(c)));
        byte(static_cast<std::uint8_t>(rel));
        return;
      }
    }
    // The near form is two opcode bytes and a 32-bit field, with the condition in the low four
    // bits as in the short form.
    byte(0x0F);
    byte(static_cast<std::uint8_t>(0x80 | static_cast<unsigned>(c)));
    label_field(target);
  }
  // A short forward jump over a few bytes: returns the offset to patch with
  // jcc_short_target.
  std::size_t jcc_short(Cond c) {
    reserve(2);
    byte(static_cast<std::uint8_t>(0x70 | static_cast<unsigned>(c)));
    byte(0);
    // The offset of the distance byte, to be passed to bind_short once the code to skip has been
    // emitted.
    return size_ - 1;
  }
  std::size_t jmp_short() {
    reserve(2);
    byte(0xEB);
    byte(0);
    return size_ - 1;
  }
  void bind_short(std::size_t at) {
    // Counts from the byte after the field: with the field at 10 and the code now ending at 16,
    // the distance is 5.
    const std::size_t distance = size_ - (at + 1);
    // The byte is signed, so a larger distance would jump backwards.
    if (distance > 127) panic("assembler: a short jump over more than 127 bytes");
    bytes_[at] = static_cast<std::uint8_t>(distance);
  }
  void jmp(Gpr target) { op_rr(0, false, 0xFF, 1, 4, code(target)); }
  void call(Gpr target) { op_rr(0, false, 0xFF, 1, 2, code(target)); }
  void call(const Mem& target) { op_rm(0, false, 0xFF, 1, 2, target); }
  // call rel32 with a zero field; returns the field's offset.
  std::size_t call_rel32() {
    reserve(5);
    byte(0xE8);
    put32(0);
    // An offset stays valid when the buffer grows; the caller can fill the field later with
    // patch32.
    return size_ - 4;
  }

  // --- SSE -----------------------------------------------------------------

  static std::uint8_t scalar_prefix(bool f64) { return f64 ? 0xF2 : 0xF3; }
  void movs(bool f64, Xmm dst, const Mem& src) {
    op_rm(scalar_prefix(f64), false, 0x0F10, 2, code(dst), src);
  }
  void movs(bool f64, const Mem& dst, Xmm src) {
    op_rm(scalar_prefix(f64), false, 0x0F11, 2, code(src), dst);
  }
  // Copies the full 128 bits, so one form serves both float widths.
  void movaps(Xmm dst, Xmm src) { op_rr(0, false, 0x0F28, 2, code(dst), code(src)); }
  // Sqrt takes its operand from src alone, while the other operations combine dst with src.
  void sse(Sse op, bool f64, Xmm dst, Xmm src) {
    op_rr(scalar_prefix(f64), false, 0x0F00 | static_cast<unsigned>(op), 2, code(dst), code(src));
  }
  void sse(Sse op, bool f64, Xmm dst, const Mem& src) {
    op_rm(scalar_prefix(f64), false, 0x0F00 | static_cast<unsigned>(op), 2, code(dst), src);
  }
  // Acts on the whole register, not just the scalar. Andn inverts dst, not src, before the and.
  void logic(SseLogic op, Xmm dst, Xmm src) {
    op_rr(0, false, 0x0F00 | static_cast<unsigned>(op), 2, code(dst), code(src));
  }
  // The memory operand must be 16-byte aligned.
  void logic(SseLogic op, Xmm dst, const Mem& src) {
    op_rm(0, false, 0x0F00 | static_cast<unsigned>(op), 2, code(dst), src);
  }
  // A NaN operand sets the zero, parity and carry flags together, so E and B also hold then; the
  // parity flag tells the cases apart.
  void ucomis(bool f64, Xmm a, Xmm b) { op_rr(f64 ? 0x66 : 0, false, 0x0F2E, 2, code(a), code(b)); }
  void ucomis(bool f64, Xmm a, const Mem& b) { op_rm(f64 ? 0x66 : 0, false, 0x0F2E, 2, code(a), b); }
  // cvtsi2ss/sd from a 32- or 64-bit integer register.
  void cvtsi2s(bool f64, bool w, Xmm dst, Gpr src) {
    op_rr(scalar_prefix(f64), w, 0x0F2A, 2, code(dst), code(src));
  }
  // cvttss2si/cvttsd2si to a 32- or 64-bit integer register.
  void cvtts2si(bool f64, bool w, Gpr dst, Xmm src) {
    // NaN and values out of range give the integer with just its top bit set, so callers that care
    // must check for it.
    op_rr(scalar_prefix(f64), w, 0x0F2C, 2, code(dst), code(src));
  }
  // cvtss2sd (to_f64) or cvtsd2ss.
  void cvt_float(bool to_f64, Xmm dst, Xmm src) {
    // The prefix names the source format, so widening to double takes the single-precision F3.
    op_rr(to_f64 ? 0xF3 : 0xF2, false, 0x0F5A, 2, code(dst), code(src));
  }
  void movd_to_xmm(bool w, Xmm dst, Gpr src) { op_rr(0x66, w, 0x0F6E, 2, code(dst), code(src)); }
  // The xmm register sits in the reg field in both directions, so the operands swap places
  // compared with movd_to_xmm. With w set, 64 bits are moved.
  void movd_from_xmm(bool w, Gpr dst, Xmm src) { op_rr(0x66, w, 0x0F7E, 2, code(src), code(dst)); }
  void rounds(bool f64, Xmm dst, Xmm src, Round mode) {
    op_rr(0x66, false, f64 ? 0x0F3A0B : 0x0F3A0A, 3, code(dst), code(src));
    byte(static_cast<std::uint8_t>(mode));
  }

 private:
  void grow(std::size_t needed) {
    // At least doubling keeps the copying cheap over many appends: at capacity 256, a need for 266
    // bytes gives 512. Pointers taken earlier from data are invalid afterwards.
    const std::size_t capacity = std::max(needed, capacity_ * 2);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
    std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  // Bytes written so far, which is also the offset of the next instruction.
  std::size_t size_ = 0;
};

}  // namespace kex::engine::internal::baseline
