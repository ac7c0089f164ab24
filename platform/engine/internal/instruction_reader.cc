/*
 * Turns the bytes of one function body into its locals declarations and then its decoded
 * instructions. All reads advance one cursor, reader_, so a caller takes the declarations with
 * read_locals first and then calls next until at_end. next looks the opcode up in kOpcodeTables,
 * refuses unknown and switched-off ones, and lets the row's immediate kind decide which bytes to
 * read after it. Indices and alignments are decoded but not compared with the module, which this
 * code does not see. Malformed input comes back as an Error from the reader.
 */
#include "platform/engine/internal/instruction_reader.h"

#include <string>

#include "platform/engine/internal/limits.h"

namespace kex::engine::internal {

namespace {

// Static storage, because single returns spans into it that outlive the call.
constexpr ValueType kSingleTypes[] = {ValueType::I32, ValueType::I64, ValueType::F32, ValueType::F64};

std::span<const ValueType> single(ValueType t) {
  switch (t) {
    case ValueType::I32:
      return {kSingleTypes + 0, 1};
    case ValueType::I64:
      return {kSingleTypes + 1, 1};
    case ValueType::F32:
      return {kSingleTypes + 2, 1};
    case ValueType::F64:
      return {kSingleTypes + 3, 1};
  }
  return {};
}

// Opcodes of features the engine does not have say which feature they need.
std::string unknown_opcode_text(std::uint8_t code) {
  std::string text = "illegal opcode " + std::to_string(code);
  if (code == 0xFD) return text + ": needs the SIMD feature";
  if (code == 0x1C || code == 0x25 || code == 0x26 || (code >= 0xD0 && code <= 0xD2))
    return text + ": needs the reference types feature";
  if (code >= 0x06 && code <= 0x0A) return text + ": needs the exception handling feature";
  if (code == 0x12 || code == 0x13) return text + ": needs the tail call feature";
  return text;
}

}  // namespace

BlockSignature block_signature(const std::vector<FuncType>& types, const BlockType& type) {
  switch (type.kind) {
    case BlockType::Kind::Empty:
      return {};
    case BlockType::Kind::Value:
      return {{}, single(type.value)};
    case BlockType::Kind::Index:
      // The spans point into the FuncType itself, so they hold only while `types` is neither
      // changed nor destroyed. The index is not checked here.
      return {types[type.index].params, types[type.index].results};
  }
  return {};
}

Result<std::vector<LocalDecl>, Error> InstructionReader::read_locals() {
  const std::uint32_t groups = KEX_TRY(reader_.u32("local declarations count"));
  // A group takes at least two bytes, a count and a type, so a count above the bytes left is
  // refused before the loop starts.
  if (groups > reader_.remaining()) return Err(reader_.fail("unexpected end: local declarations"));
  std::vector<LocalDecl> decls;
  // 64 bits, so the sum cannot wrap past the limit check: 50,000 locals plus a group of
  // 4,294,967,295 would come to 49,999 in 32 bits and pass.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < groups; ++i) {
    LocalDecl d;
    d.count = KEX_TRY(reader_.u32("local count"));
    total += d.count;
    if (total > ImplementationLimits::locals) return Err(reader_.fail("too many locals"));
    const std::uint8_t t = KEX_TRY(reader_.u8("local type"));
    // The four accepted bytes are the encodings of i32, i64, f32 and f64; the cast below relies on
    // nothing else getting through.
    if (t != 0x7F && t != 0x7E && t != 0x7D && t != 0x7C)
      return Err(reader_.fail("malformed value type of a local"));
    d.type = static_cast<ValueType>(t);
    decls.push_back(d);
  }
  return decls;
}

const char* InstructionReader::disabled_feature(Feature feature) const {
  switch (feature) {
    case Feature::Mvp:
      return nullptr;
    case Feature::BulkMemory:
      return features_.bulk_memory ? nullptr : "the bulk memory feature";
    case Feature::SignExtension:
      return features_.sign_extension ? nullptr : "the sign-extension feature";
    case Feature::SaturatingFloatToInt:
      return features_.saturating_float_to_int ? nullptr : "the saturating float-to-int feature";
  }
  return nullptr;
}

Result<void, Error> InstructionReader::zero_byte() {
  // Read as a plain byte, not as a LEB128 number: a zero written in two bytes, 0x80 0x00, fails on
  // its first byte.
  const std::uint8_t b = KEX_TRY(reader_.u8("memory index"));
  if (b != 0) return Err(reader_.fail("zero byte expected"));
  return {};
}

Result<Instruction, Error> InstructionReader::next() {
  Instruction in;
  const std::uint8_t code = KEX_TRY(reader_.u8("opcode"));
  const OpcodeInfo* found = &kOpcodeTables.single[code];
  if (code == kPrefixFC) {
    const std::uint32_t sub = KEX_TRY(reader_.u32("prefixed opcode"));
    // The bound is tested first because the sub-opcode is an arbitrary u32 while prefixed_fc has
    // kPrefixedCount entries.
    if (sub >= kPrefixedCount || !kOpcodeTables.prefixed_fc[sub].known)
      return Err(reader_.fail("illegal opcode 0xfc " + std::to_string(sub)));
    found = &kOpcodeTables.prefixed_fc[sub];
  } else if (!found->known) {
    return Err(reader_.fail(unknown_opcode_text(code)));
  }
  const OpcodeInfo& info = *found;
  if (const char* feature = disabled_feature(info.feature))
    return Err(reader_.fail(std::string(info.text) + " needs " + feature));
  in.op = info.op;
  switch (info.immediate) {
    case Immediate::None:
      break;
    case Immediate::BlockType: {
      // Only a peek, since the byte may be the start of a longer type index. The one-byte forms
      // cannot clash with an index: read as signed LEB128 they are negative (0x40 is -64, 0x7F is
      // -1), while index 64 is written 0xC0 0x00.
      const std::uint8_t b = KEX_TRY(reader_.peek("block type"));
      if (b == 0x40) {
        KEX_TRY(reader_.u8("block type"));
        break;
      }
      if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C) {
        KEX_TRY(reader_.u8("block type"));
        in.block.kind = BlockType::Kind::Value;
        in.block.value = static_cast<ValueType>(b);
        break;
      }
      if (!features_.multi_value)
        return Err(reader_.fail("malformed block type: type indices need the multi-value feature"));
      const std::int64_t index = KEX_TRY(reader_.s33("block type"));
      // Catches the remaining negative encodings, such as 0x70, which reads as -16. What is left
      // is at most 2^32 - 1, so the cast to 32 bits loses nothing.
      if (index < 0) return Err(reader_.fail("malformed block type"));
      in.block.kind = BlockType::Kind::Index;
      in.block.index = static_cast<std::uint32_t>(index);
      break;
    }
    case Immediate::Label:
    case Immediate::Func:
    case Immediate::Local:
    case Immediate::Global:
      in.index = KEX_TRY(reader_.u32("index"));
      break;
    case Immediate::BrTable: {
      const std::uint32_t n = KEX_TRY(reader_.u32("br_table target count"));
      if (n > ImplementationLimits::br_table_targets)
        return Err(reader_.fail("br_table targets exceed the implementation limit"));
      // Each target takes at least one byte. Both checks come before the reserve, so a short body
      // claiming a huge count cannot cause a large allocation.
      if (n > reader_.remaining()) return Err(reader_.fail("unexpected end: br_table targets"));
      // The buffer is reused, so a span from br_table_targets is good only until the next br_table
      // is read.
      targets_.clear();
      targets_.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) targets_.push_back(KEX_TRY(reader_.u32("br_table target")));
      in.index = KEX_TRY(reader_.u32("br_table default"));
      break;
    }
    case Immediate::CallIndirect: {
      in.index = KEX_TRY(reader_.u32("type index"));
      const std::uint8_t table = KEX_TRY(reader_.u8("table index"));
      if (table != 0) return Err(reader_.fail("zero byte expected"));
      break;
    }
    case Immediate::MemArg:
      in.align = KEX_TRY(reader_.u32("alignment"));
      in.offset = KEX_TRY(reader_.u32("offset"));
      break;
    case Immediate::Memory:
      KEX_TRY(zero_byte());
      break;
    case Immediate::MemoryInit:
      in.index = KEX_TRY(reader_.u32("data index"));
      KEX_TRY(zero_byte());
      break;
    case Immediate::Data:
    case Immediate::Elem:
      in.index = KEX_TRY(reader_.u32("segment index"));
      break;
    case Immediate::MemoryCopy:
      KEX_TRY(zero_byte());
      KEX_TRY(zero_byte());
      break;
    case Immediate::TableInit:
    case Immediate::TableCopy:
      in.index = KEX_TRY(reader_.u32("index"));
      in.index2 = KEX_TRY(reader_.u32("table index"));
      break;
    case Immediate::I32:
      // Going through uint32_t keeps the upper half zero: -1 is stored as 0x00000000FFFFFFFF, not
      // sign-extended to 64 bits.
      in.constant = static_cast<std::uint32_t>(KEX_TRY(reader_.s32("i32 constant")));
      break;
    case Immediate::I64:
      in.constant = static_cast<std::uint64_t>(KEX_TRY(reader_.s64("i64 constant")));
      break;
    case Immediate::F32:
      // Floats are kept as bits and never pass through a floating-point type, which preserves NaN
      // payloads.
      in.constant = KEX_TRY(reader_.fixed32("f32 constant"));
      break;
    case Immediate::F64:
      in.constant = KEX_TRY(reader_.fixed64("f64 constant"));
      break;
  }
  return in;
}

}  // namespace kex::engine::internal
