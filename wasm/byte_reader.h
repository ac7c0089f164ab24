// The cursor the module reader decodes from, and the primitive encodings of
// the binary format (LEB128 numbers, value types, strings) as the reader and
// writer use them.
//
// Every read checks what remains before it touches a byte ("remaining <
// needed"), so no declared length or count can make it read past the input
// or allocate more than the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/byte_writer.h"
#include "support/result.h"
#include "wasm/instruction.h"
#include "wasm/module_error.h"

namespace corvex_wasm {

template <class T>
using ModuleResult = kex::Result<T, ModuleError>;

// A cursor over borrowed bytes. A failed read_bytes leaves the position
// unchanged; after any failed read the reader is not used again.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return position_ == bytes_.size(); }

  // n bytes, or the I/O error UnexpectedEof when fewer remain.
  ModuleResult<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  ModuleResult<std::uint8_t> read_u8() {
    if (remaining() < 1) return kex::Err(stream_error_to_module_error(StreamError::UnexpectedEof));
    return bytes_[position_++];
  }
  ModuleResult<std::uint32_t> read_u32_le();
  ModuleResult<std::uint64_t> read_u64_le();

  // Unsigned LEB128, at most 5 bytes; non-minimal forms are accepted.
  ModuleResult<std::uint32_t> read_var_u32();
  // Signed LEB128 of at most 5 and 10 bytes.
  ModuleResult<std::int32_t> read_var_i32();
  ModuleResult<std::int64_t> read_var_i64();
  // One byte, high bit clear, sign-extended from bit 6.
  ModuleResult<std::int8_t> read_var_i7();
  // One byte, 0 or 1.
  ModuleResult<bool> read_var_u1();
  ModuleResult<ValueType> read_value_type();
  // A length-prefixed UTF-8 string.
  ModuleResult<std::string> read_string();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

using kex::ByteCount;

// Writers of the same primitives, shortest forms, into a byte vector or a
// ByteCount. They cannot fail.
template <class Out>
void write_bytes(Out& out, std::span<const std::uint8_t> bytes) {
  kex::append_bytes(out, bytes);
}
template <class Out>
void write_var_u32(Out& out, std::uint32_t value) {
  kex::append_leb(out, value);
}
template <class Out>
void write_var_i32(Out& out, std::int32_t value) {
  kex::append_sleb(out, value);
}
template <class Out>
void write_var_i64(Out& out, std::int64_t value) {
  kex::append_sleb(out, value);
}
template <class Out>
void write_u32_le(Out& out, std::uint32_t value) {
  kex::append_u32_le(out, value);
}
template <class Out>
void write_u64_le(Out& out, std::uint64_t value) {
  kex::append_u64_le(out, value);
}

template <class Out>
void write_value_type(Out& out, ValueType type) {
  out.push_back(static_cast<std::uint8_t>(0x7F - static_cast<std::uint8_t>(type)));
}

// A length or count as the u32 the format holds; one above 2^32 - 1 cannot be
// written and gives Other "Count does not fit in 32 bits".
ModuleResult<std::uint32_t> count_to_varuint32(std::size_t count);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace corvex_wasm
