// Reads the instructions of one function body, one at a time, with their
// immediates decoded. The validator and the code generator both walk bodies
// with it, so the two never disagree on the encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/byte_reader.h"
#include "platform/engine/internal/opcode.h"
#include "platform/engine/types.h"
#include "support/result.h"

namespace kex::engine::internal {

// The type of a block, loop or if: empty, one result, or (multi-value) a
// function type index giving parameters and results.
struct BlockType {
  enum class Kind : std::uint8_t { Empty, Value, Index } kind = Kind::Empty;
  ValueType value = ValueType::I32;
  std::uint32_t index = 0;
};

struct BlockSignature {
  std::span<const ValueType> params;
  std::span<const ValueType> results;
};

// The signature of a block type; an Index must be a valid type index.
BlockSignature block_signature(const std::vector<FuncType>& types, const BlockType& type);

struct Instruction {
  Opcode op = Opcode::Nop;
  std::uint32_t index = 0;   // label, function, type, local, global, data or element index; br_table default
  std::uint32_t index2 = 0;  // table.init: the table; table.copy: the source table
  std::uint32_t align = 0;   // memarg alignment exponent
  std::uint32_t offset = 0;  // memarg offset
  std::uint64_t constant = 0;  // constant bits
  BlockType block;             // of block, loop, if
};

struct LocalDecl {
  std::uint32_t count = 0;
  ValueType type = ValueType::I32;
};

class InstructionReader {
 public:
  InstructionReader(std::span<const std::uint8_t> body, std::size_t body_offset, const Features& features)
      : reader_(body, body_offset), features_(features) {}

  // The locals declarations at the head of the body; their total count is
  // checked against the implementation limit. Call once, first.
  Result<std::vector<LocalDecl>, Error> read_locals();

  bool at_end() const { return reader_.at_end(); }
  std::size_t offset() const { return reader_.offset(); }
  Error fail(std::string_view what) const { return reader_.fail(what); }

  Result<Instruction, Error> next();

  // The label targets of the last br_table read (without its default).
  std::span<const std::uint32_t> br_table_targets() const { return targets_; }

 private:
  Result<void, Error> zero_byte();
  // The text naming `feature` when it is off, else null.
  const char* disabled_feature(Feature feature) const;

  ByteReader reader_;
  const Features& features_;
  std::vector<std::uint32_t> targets_;
};

}  // namespace kex::engine::internal
