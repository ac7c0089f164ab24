/*
 * Holds the lookup tables between instruction kinds and opcode bytes, and the factories that pack
 * immediates into an Instruction. Both directions of lookup come from the same rows, so a kind and
 * its opcode cannot drift apart. Each factory stores its operands in byte_, in bits_ or in an
 * owned table, and the accessors rely on that placement according to the kind. The factories that
 * take a kind therefore check it before building anything.
 */
#include "wasm/instruction.h"

#include <array>
#include <limits>
#include <utility>

#include "support/panic.h"

namespace corvex_wasm {
namespace {

// The enum expands the same rows in the same order, which is what lets a kind's number serve
// directly as the index here.
constexpr InstructionInfo kInstructionInfo[] = {
#define KEX_WASM_INSTRUCTION(name, opcode, text, immediate, effect, pops, pushes) \
  {opcode, text, InstructionImmediate::immediate, InstructionEffect::effect, pops, pushes},
#include "wasm/instructions.def"
#undef KEX_WASM_INSTRUCTION
};
static_assert(std::size(kInstructionInfo) == kInstructionKindCount);

// Opcode byte -> kind number + 1, 0 for bytes outside the MVP set.
constexpr std::array<std::uint8_t, 256> make_opcode_table() {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t k = 0; k < kInstructionKindCount; ++k) {
    // The offset keeps kind 0, whose opcode is also 0, apart from an empty entry. For End, opcode
    // 0x0B, the entry is 7 and the kind 6. The highest entry, 172, still fits a byte.
    table[kInstructionInfo[k].opcode] = static_cast<std::uint8_t>(k + 1);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kOpcodeTable = make_opcode_table();

// A mismatch is a programming error, not bad input, so it panics instead of returning an error.
void require_immediate(InstructionKind kind, InstructionImmediate expected) {
  if (instruction_info(kind).immediate != expected) {
    kex::panic("instruction built with immediates of another kind: " +
               std::string(instruction_info(kind).text));
  }
}

bool has_one_index(InstructionImmediate immediate) {
  return immediate == InstructionImmediate::Depth || immediate == InstructionImmediate::Function ||
         immediate == InstructionImmediate::Local || immediate == InstructionImmediate::Global;
}

}  // namespace

const InstructionInfo& instruction_info(InstructionKind kind) {
  return kInstructionInfo[static_cast<std::size_t>(kind)];
}

std::optional<InstructionKind> kind_from_opcode(std::uint8_t opcode) {
  std::uint8_t entry = kOpcodeTable[opcode];
  if (entry == 0) return std::nullopt;
  return static_cast<InstructionKind>(entry - 1);
}

Instruction Instruction::simple(InstructionKind kind) {
  require_immediate(kind, InstructionImmediate::None);
  return Instruction(kind);
}

Instruction Instruction::block(InstructionKind kind, BlockType type) {
  require_immediate(kind, InstructionImmediate::BlockType);
  Instruction instruction(kind);
  // The shift by one frees 0 for the empty type: I32 is stored as 1 and F64 as 4. block_type()
  // subtracts it again.
  instruction.byte_ = type.value ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*type.value) + 1) : 0;
  return instruction;
}

Instruction Instruction::with_index(InstructionKind kind, std::uint32_t index) {
  // Letting BrTable through would be dangerous, because its destructor would delete the index as
  // if it were a pointer.
  if (!has_one_index(instruction_info(kind).immediate)) {
    kex::panic("instruction has no index immediate: " + std::string(instruction_info(kind).text));
  }
  Instruction instruction(kind);
  instruction.bits_ = index;
  return instruction;
}

Instruction Instruction::br_table(BranchTable table) {
  if (table.targets.size() > std::numeric_limits<std::uint32_t>::max()) {
    kex::panic("br_table with more targets than a u32 counts");
  }
  Instruction instruction(InstructionKind::BrTable);
  // Targets appended one at a time can leave spare capacity, which would stay allocated as long as
  // the instruction lives.
  table.targets.shrink_to_fit();
  // The pointer replaces bits_ in the union, and from here the instruction owns the table.
  instruction.table_ = new BranchTable(std::move(table));
  return instruction;
}

Instruction Instruction::call_indirect(std::uint32_t type_index, std::uint8_t reserved) {
  Instruction instruction(InstructionKind::CallIndirect);
  instruction.bits_ = type_index;
  instruction.byte_ = reserved;
  return instruction;
}

Instruction Instruction::memory(InstructionKind kind, MemArg arg) {
  require_immediate(kind, InstructionImmediate::MemArg);
  Instruction instruction(kind);
  // Flags 2 with offset 16 pack to 0x0000001000000002. mem_arg() takes the halves apart again.
  instruction.bits_ = static_cast<std::uint64_t>(arg.flags) | (static_cast<std::uint64_t>(arg.offset) << 32);
  return instruction;
}

Instruction Instruction::memory_reserved(InstructionKind kind, std::uint8_t reserved) {
  require_immediate(kind, InstructionImmediate::MemoryReserved);
  Instruction instruction(kind);
  instruction.byte_ = reserved;
  return instruction;
}

Instruction Instruction::i32_const(std::int32_t value) {
  Instruction instruction(InstructionKind::I32Const);
  // Going through uint32 leaves the upper half zero: -1 is stored as 0x00000000FFFFFFFF, not
  // sign-extended to 64 bits. Equality compares the whole word, so the upper half must be the same
  // for equal values.
  instruction.bits_ = static_cast<std::uint32_t>(value);
  return instruction;
}

Instruction Instruction::i64_const(std::int64_t value) {
  Instruction instruction(InstructionKind::I64Const);
  instruction.bits_ = static_cast<std::uint64_t>(value);
  return instruction;
}

Instruction Instruction::f32_const(std::uint32_t bits) {
  Instruction instruction(InstructionKind::F32Const);
  instruction.bits_ = bits;
  return instruction;
}

Instruction Instruction::f64_const(std::uint64_t bits) {
  Instruction instruction(InstructionKind::F64Const);
  instruction.bits_ = bits;
  return instruction;
}

BlockType Instruction::block_type() const {
  if (byte_ == 0) return BlockType::empty();
  return BlockType::of(static_cast<ValueType>(byte_ - 1));
}

bool Instruction::operator==(const Instruction& other) const {
  if (kind_ != other.kind_ || byte_ != other.byte_) return false;
  // The kinds already match, so both sides own a table, and the contents are compared rather than
  // the pointers. Float constants fall to the line below and compare by bits: a NaN equals itself,
  // and 0.0 differs from -0.0.
  if (owns_table()) return *table_ == *other.table_;
  return bits_ == other.bits_;
}

}  // namespace corvex_wasm
