/*
 * Translates between bytes and Instruction values, one opcode at a time. Reading looks up the
 * opcode's kind and lets that kind's immediate class choose the decoding; writing switches on the
 * same class, so the two switches must stay in step. The sequence readers repeat the single read
 * until their closing end and leave the cursor just after it. What is written may be shorter than
 * what was read, because over-long LEB128 forms are accepted but not kept.
 */
#include "wasm/instruction_codec.h"

#include <limits>

namespace corvex_wasm {
namespace {

template <class V>
ModuleError error(V variant) {
  return ModuleError{std::move(variant)};
}

ModuleResult<BlockType> read_block_type(ByteReader& reader) {
  // The type is read as a full signed LEB128, so the usual byte 0x40 gives -64 and 0x7F gives -1.
  // The two-byte form C0 7F also gives -64 and is accepted; it is written back as 0x40.
  // Non-negative numbers are refused.
  std::int32_t code = KEX_TRY(reader.read_var_i32());
  switch (code) {
    case -64:
      return BlockType::empty();
    case -1:
      return BlockType::of(ValueType::I32);
    case -2:
      return BlockType::of(ValueType::I64);
    case -3:
      return BlockType::of(ValueType::F32);
    case -4:
      return BlockType::of(ValueType::F64);
    default:
      return kex::Err(error(module_error::UnknownBlockType{code}));
  }
}

ModuleResult<Instruction> read_branch_table(ByteReader& reader) {
  // The count leaves out the default, which always follows. With a count of 0 the table holds the
  // default alone. Every target takes at least one byte, so an inflated count ends in an
  // end-of-input error.
  std::uint32_t count = KEX_TRY(reader.read_var_u32());
  BranchTable table;
  // The count reserves nothing: targets are appended as they are read.
  for (std::uint32_t i = 0; i < count; ++i) table.targets.push_back(KEX_TRY(reader.read_var_u32()));
  table.default_depth = KEX_TRY(reader.read_var_u32());
  return Instruction::br_table(std::move(table));
}

std::uint8_t block_type_byte(BlockType type) {
  if (type.is_empty()) return 0x40;
  // Inverse of read_block_type: F64 is 3, giving 0x7C, which reads back as -4.
  return static_cast<std::uint8_t>(0x7F - static_cast<std::uint8_t>(*type.value));
}

}  // namespace

ModuleResult<Instruction> read_instruction(ByteReader& reader) {
  std::uint8_t opcode = KEX_TRY(reader.read_u8());
  auto kind = kind_from_opcode(opcode);
  if (!kind) return kex::Err(error(module_error::UnknownOpcode{opcode}));
  // Dispatch is by immediate class, not by kind, so a new row with an existing class needs no
  // change here.
  switch (instruction_info(*kind).immediate) {
    case InstructionImmediate::None:
      return Instruction::simple(*kind);
    case InstructionImmediate::BlockType:
      return Instruction::block(*kind, KEX_TRY(read_block_type(reader)));
    case InstructionImmediate::Depth:
    case InstructionImmediate::Function:
    case InstructionImmediate::Local:
    case InstructionImmediate::Global:
      return Instruction::with_index(*kind, KEX_TRY(reader.read_var_u32()));
    case InstructionImmediate::BranchTable:
      return read_branch_table(reader);
    case InstructionImmediate::CallIndirect: {
      std::uint32_t type_index = KEX_TRY(reader.read_var_u32());
      std::uint8_t reserved = KEX_TRY(reader.read_u8());
      // Only 0 is accepted, and the error carries the byte that was found.
      if (reserved != 0) return kex::Err(error(module_error::InvalidTableReference{reserved}));
      return Instruction::call_indirect(type_index, reserved);
    }
    case InstructionImmediate::MemArg: {
      // Flags and offset are taken as they come; the alignment is not compared with the width of
      // the access.
      std::uint32_t flags = KEX_TRY(reader.read_var_u32());
      std::uint32_t offset = KEX_TRY(reader.read_var_u32());
      return Instruction::memory(*kind, MemArg{flags, offset});
    }
    case InstructionImmediate::MemoryReserved: {
      std::uint8_t reserved = KEX_TRY(reader.read_u8());
      if (reserved != 0) return kex::Err(error(module_error::InvalidMemoryReference{reserved}));
      return Instruction::memory_reserved(*kind, reserved);
    }
    case InstructionImmediate::I32:
      return Instruction::i32_const(KEX_TRY(reader.read_var_i32()));
    case InstructionImmediate::I64:
      return Instruction::i64_const(KEX_TRY(reader.read_var_i64()));
    case InstructionImmediate::F32:
      // The bits go into the instruction without ever becoming a float, which could alter a NaN
      // pattern.
      return Instruction::f32_const(KEX_TRY(reader.read_u32_le()));
    case InstructionImmediate::F64:
      return Instruction::f64_const(KEX_TRY(reader.read_u64_le()));
  }
  // Each immediate class returns inside the switch, so this only closes the path after it.
  return kex::Err(error(module_error::UnknownOpcode{opcode}));
}

ModuleResult<std::vector<Instruction>> read_function_code(ByteReader& reader) {
  std::vector<Instruction> code;
  // Starting at 1 makes the function's last end bring the count to 0. For block, nop, end, end the
  // depth goes 2, 2, 1, 0, and reading stops after the fourth instruction.
  std::size_t depth = 1;  // the function's own block
  while (true) {
    Instruction instruction = KEX_TRY(read_instruction(reader));
    switch (instruction.kind()) {
      case InstructionKind::Block:
      case InstructionKind::Loop:
      case InstructionKind::If:
        // Checked before the increment: a wrap to 0 would look like the end of the function.
        if (depth == std::numeric_limits<std::size_t>::max()) {
          return kex::Err(error(module_error::Other{"too many instructions"}));
        }
        ++depth;
        break;
      case InstructionKind::End:
        // This cannot go below zero, since the loop returns as soon as the depth reaches 0.
        --depth;
        break;
      // Else lands here too: it splits an if without opening or closing a level, and one end
      // closes both arms.
      default:
        break;
    }
    // Stored before the depth test, so the closing end is part of the returned code and writing
    // the list back needs no extra terminator.
    code.push_back(std::move(instruction));
    if (depth == 0) return code;
  }
}

ModuleResult<InitExpression> read_init_expression(ByteReader& reader) {
  InitExpression expression;
  while (true) {
    Instruction instruction = KEX_TRY(read_instruction(reader));
    // For 41 08 0B the result is i32.const 8 and end. If a block appeared, its own end would
    // finish the expression.
    bool is_end = instruction.kind() == InstructionKind::End;
    expression.code.push_back(std::move(instruction));
    if (is_end) return expression;
  }
}

namespace {

// Byte vectors and ByteCount share this one body, so a length counted beforehand matches the bytes
// written later. Out needs push_back and support in the primitive writers.
template <class Out>
void write_instruction_to(Out& out, const Instruction& instruction) {
  const InstructionInfo& info = instruction.info();
  out.push_back(info.opcode);
  switch (info.immediate) {
    case InstructionImmediate::None:
      return;
    case InstructionImmediate::BlockType:
      out.push_back(block_type_byte(instruction.block_type()));
      return;
    case InstructionImmediate::Depth:
    case InstructionImmediate::Function:
    case InstructionImmediate::Local:
    case InstructionImmediate::Global:
      // The shortest form is used: index 300 becomes AC 02, even if it was read from a longer
      // encoding.
      write_var_u32(out, instruction.index());
      return;
    case InstructionImmediate::BranchTable: {
      const BranchTable& table = instruction.branch_table();
      // Instruction::br_table refuses target lists longer than a u32 counts.
      write_var_u32(out, static_cast<std::uint32_t>(table.targets.size()));
      // Same order as read_branch_table: count, targets, then the default outside the count.
      for (std::uint32_t target : table.targets) write_var_u32(out, target);
      write_var_u32(out, table.default_depth);
      return;
    }
    case InstructionImmediate::CallIndirect:
      write_var_u32(out, instruction.index());
      out.push_back(instruction.reserved());
      return;
    case InstructionImmediate::MemArg:
      write_var_u32(out, instruction.mem_arg().flags);
      write_var_u32(out, instruction.mem_arg().offset);
      return;
    case InstructionImmediate::MemoryReserved:
      out.push_back(instruction.reserved());
      return;
    case InstructionImmediate::I32:
      write_var_i32(out, instruction.i32_value());
      return;
    case InstructionImmediate::I64:
      write_var_i64(out, instruction.i64_value());
      return;
    case InstructionImmediate::F32:
      // Always four bytes, unlike the integer constants, whose length depends on the value.
      write_u32_le(out, instruction.f32_bits());
      return;
    case InstructionImmediate::F64:
      write_u64_le(out, instruction.f64_bits());
      return;
  }
}

}  // namespace

void write_instruction(std::vector<std::uint8_t>& out, const Instruction& instruction) {
  write_instruction_to(out, instruction);
}
void write_instruction(ByteCount& out, const Instruction& instruction) {
  write_instruction_to(out, instruction);
}

}  // namespace corvex_wasm
