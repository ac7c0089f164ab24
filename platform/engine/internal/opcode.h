// The opcode enumeration and per-opcode data, expanded from opcodes.def.
#pragma once

#include <array>
#include <cstdint>

namespace kex::engine::internal {

// One-byte instructions are their byte; prefixed ones (prefix << 8) | sub-opcode.
enum class Opcode : std::uint16_t {
// Each inclusion of opcodes.def expands its rows with the KEX_OPCODE in force; this one uses just
// the first three columns. Prefix 0xFC with code 8 gives 0xFC08.
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, width, feature) \
  Name = (prefix << 8) | code,
#include "platform/engine/opcodes.def"
};

// What follows the opcode in the body. InstructionReader::next switches on it without a default,
// so a new kind needs a case there, or its bytes would be taken for the next opcode.
enum class Immediate : std::uint8_t {
  None,
  BlockType,
  Label,
  BrTable,
  Func,
  CallIndirect,
  Local,
  Global,
  MemArg,
  Memory,
  I32,
  I64,
  F32,
  F64,
  MemoryInit,
  Data,
  MemoryCopy,
  TableInit,
  Elem,
  TableCopy
};

enum class Category : std::uint8_t {
  Control,
  Call,
  Parametric,
  Variable,
  Load,
  Store,
  Memory,
  Const,
  Numeric,
  Bulk
};

// Which form of an operation a row is: signed, unsigned, or the only one.
enum class Sign : std::uint8_t { _, S, U };

// InstructionReader::disabled_feature maps these to the Features switches, with Mvp always on. A
// value without a case there counts as enabled.
enum class Feature : std::uint8_t { Mvp, BulkMemory, SignExtension, SaturatingFloatToInt };

// Operand and result types of the table: 0 is none, else the value type's
// encoding byte.
enum class OperandType : std::uint8_t { _ = 0, I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C };

// The defaults describe an opcode without a row. Test `known` before using the rest, since an
// unknown entry also has op Nop and a null text.
struct OpcodeInfo {
  bool known = false;
  Opcode op = Opcode::Nop;
  const char* text = nullptr;
  Immediate immediate = Immediate::None;
  Category category = Category::Numeric;
  Sign sign = Sign::_;
  OperandType operands[3] = {OperandType::_, OperandType::_, OperandType::_};
  OperandType result = OperandType::_;
  std::uint8_t width = 0;
  Feature feature = Feature::Mvp;
};

inline constexpr std::uint8_t kPrefixFC = 0xFC;
// Sub-opcodes 0 to 31 have a slot; the reader refuses larger ones before indexing.
inline constexpr std::size_t kPrefixedCount = 32;

struct OpcodeTables {
  std::array<OpcodeInfo, 256> single{};
  std::array<OpcodeInfo, kPrefixedCount> prefixed_fc{};
};

// Runs at compile time, so a row whose code lies outside its table stops the build. Every nonzero
// prefix lands in prefixed_fc, so a second prefix would overwrite entries of the first. The family
// column is not stored.
constexpr OpcodeTables make_opcode_tables() {
  OpcodeTables t{};
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, w, feature) \
  (prefix == 0 ? t.single[code] : t.prefixed_fc[code]) =                                        \
      OpcodeInfo{true,                                                                          \
                 Opcode::Name,                                                                  \
                 text,                                                                          \
                 Immediate::imm,                                                                \
                 Category::cat,                                                                 \
                 Sign::sign,                                                                    \
                 {OperandType::p0, OperandType::p1, OperandType::p2},                           \
                 OperandType::r,                                                                \
                 w,                                                                             \
                 Feature::feature};
#include "platform/engine/opcodes.def"
  return t;
}

inline constexpr OpcodeTables kOpcodeTables = make_opcode_tables();

// Undoes the enumeration's packing: 0x006A has a zero high byte and reads single[0x6A], 0xFC08
// reads prefixed_fc[8]. The low byte is not compared with kPrefixedCount, so `op` must be a real
// enumerator.
inline const OpcodeInfo& opcode_info(Opcode op) {
  const auto v = static_cast<std::uint16_t>(op);
  return (v >> 8) == 0 ? kOpcodeTables.single[v & 0xFF] : kOpcodeTables.prefixed_fc[v & 0xFF];
}

}  // namespace kex::engine::internal
