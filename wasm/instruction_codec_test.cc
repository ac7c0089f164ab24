/*
 * Checks the instruction table and the codec against each other across all kinds and all 256
 * opcode bytes. The opcode mapping is restated as arithmetic, so a wrong or misplaced row shows up
 * instead of being compared with itself. One sample per kind is then written, read and written
 * again, and single cases pin down copying and extreme immediates.
 */
#include "wasm/instruction_codec.h"

#include <gtest/gtest.h>

namespace corvex_wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each step skips a gap in the opcode space. Kinds 0 to 5 map to 0x00-0x05, 6 to 12 to 0x0B-0x11,
// 13 and 14 to 0x1A-0x1B, 15 to 19 to 0x20-0x24, and 20 to 171 to 0x28-0xBF.
std::uint8_t opcode_by_rule(std::size_t k) {
  if (k <= 5) return static_cast<std::uint8_t>(k);
  if (k <= 12) return static_cast<std::uint8_t>(k + 5);
  if (k <= 14) return static_cast<std::uint8_t>(k + 13);
  if (k <= 19) return static_cast<std::uint8_t>(k + 17);
  return static_cast<std::uint8_t>(k + 20);
}

// An instruction of the kind with immediates that take more than one byte.
Instruction sample(InstructionKind kind) {
  switch (instruction_info(kind).immediate) {
    case InstructionImmediate::None:
      return Instruction::simple(kind);
    case InstructionImmediate::BlockType:
      return Instruction::block(kind, BlockType::of(ValueType::F64));
    case InstructionImmediate::Depth:
    case InstructionImmediate::Function:
    case InstructionImmediate::Local:
    case InstructionImmediate::Global:
      // 300 encodes as AC 02, so a reader that took only one byte would leave the other behind and
      // fail the at_end check.
      return Instruction::with_index(kind, 300);
    case InstructionImmediate::BranchTable:
      return Instruction::br_table({{0, 1, 200}, 4000});
    case InstructionImmediate::CallIndirect:
      return Instruction::call_indirect(129, 0);
    case InstructionImmediate::MemArg:
      // The largest offset fills the upper half of the packed word and takes five bytes, so any
      // spill into the flags would show.
      return Instruction::memory(kind, {3, 0xFFFFFFFF});
    case InstructionImmediate::MemoryReserved:
      return Instruction::memory_reserved(kind, 0);
    case InstructionImmediate::I32:
      return Instruction::i32_const(-123456);
    case InstructionImmediate::I64:
      // INT64_MIN needs all ten bytes, nine of 0x80 and a final 0x7F, which exercises the special
      // case for the tenth.
      return Instruction::i64_const(INT64_MIN);
    case InstructionImmediate::F32:
      // A signalling NaN: the exponent is all ones and the top mantissa bit is clear. Passing it
      // through a float could set that bit. The F64 sample is of the same sort.
      return Instruction::f32_const(0x7FA00001);
    case InstructionImmediate::F64:
      return Instruction::f64_const(0xFFF0000000000001);
  }
  return Instruction::simple(InstructionKind::Nop);
}

TEST(InstructionCodec, KindsFollowTheOpcodeMappingRule) {
  for (std::size_t k = 0; k < kInstructionKindCount; ++k) {
    auto kind = static_cast<InstructionKind>(k);
    EXPECT_EQ(instruction_info(kind).opcode, opcode_by_rule(k)) << instruction_info(kind).text;
    EXPECT_EQ(kind_from_opcode(opcode_by_rule(k)), kind);
  }
  EXPECT_EQ(instruction_info(InstructionKind::I32Add).text, "i32.add");
  EXPECT_EQ(instruction_info(InstructionKind::F64ReinterpretI64).opcode, 0xBF);
}

TEST(InstructionCodec, RefusesEveryByteOutsideTheMvpSet) {
  std::size_t accepted = 0;
  for (unsigned byte = 0; byte < 256; ++byte) {
    Bytes input = {static_cast<std::uint8_t>(byte)};
    ByteReader reader(input);
    auto read = read_instruction(reader);
    // Known opcodes are only counted, since with a single input byte those that carry immediates
    // run out of input and fail. For the rest the error must be UnknownOpcode.
    if (kind_from_opcode(static_cast<std::uint8_t>(byte))) {
      ++accepted;
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (ModuleError{module_error::UnknownOpcode{static_cast<std::uint8_t>(byte)}}));
  }
  EXPECT_EQ(accepted, kInstructionKindCount);
}

TEST(InstructionCodec, EveryKindRoundTrips) {
  for (std::size_t k = 0; k < kInstructionKindCount; ++k) {
    Instruction instruction = sample(static_cast<InstructionKind>(k));
    SCOPED_TRACE(instruction.info().text);
    Bytes bytes;
    write_instruction(bytes, instruction);
    ByteReader reader(bytes);
    auto read = read_instruction(reader);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(*read, instruction);
    // Writing the result again also catches a difference that operator== might overlook.
    Bytes again;
    write_instruction(again, *read);
    EXPECT_EQ(again, bytes);
  }
}

TEST(InstructionCodec, ImmediatesAreKeptExactly) {
  Bytes bytes = {0x0E, 2, 5, 0x80, 0x01, 7};  // br_table [5, 128] default 7
  ByteReader reader(bytes);
  auto table = read_instruction(reader);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->branch_table(), (BranchTable{{5, 128}, 7}));
  EXPECT_EQ(table->branch_table().targets.capacity(), 2u);

  Instruction copy = *table;  // deep copy: the original can go
  // The assignment frees the first table. If the copy shared the pointer, the next check would
  // read freed memory.
  table = Instruction::simple(InstructionKind::Nop);
  EXPECT_EQ(copy.branch_table(), (BranchTable{{5, 128}, 7}));

  EXPECT_EQ(Instruction::memory(InstructionKind::I64Store, {2, 0xFFFFFFFF}).mem_arg(),
            (MemArg{2, 0xFFFFFFFF}));
  EXPECT_EQ(Instruction::i32_const(INT32_MIN).i32_value(), INT32_MIN);
  // Covers the stored 0, which the F64 block sample above does not reach.
  EXPECT_EQ(Instruction::block(InstructionKind::If, BlockType::empty()).block_type(), BlockType::empty());
}

}  // namespace
}  // namespace corvex_wasm
