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

// Counts the bytes that writing would append: the measuring pass of the
// module writer, which sizes its output before writing it.
class ByteCount {
 public:
  void push_back(std::uint8_t) { ++size_; }
  std::size_t size() const { return size_; }

 private:
  friend void write_bytes(ByteCount& out, std::span<const std::uint8_t> bytes);
  std::size_t size_ = 0;
};

// Writers of the same primitives, shortest forms, into a byte vector or a
// ByteCount. They cannot fail.
inline void write_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void write_bytes(ByteCount& out, std::span<const std::uint8_t> bytes) { out.size_ += bytes.size(); }

template <class Out>
void write_var_u32(Out& out, std::uint32_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

namespace internal {

template <class Out, class T>
void write_signed_leb(Out& out, T value) {
  while (true) {
    std::uint8_t byte = static_cast<std::uint8_t>(value) & 0x7F;
    value >>= 7;  // arithmetic shift: the sign is kept
    bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
    if (done) {
      out.push_back(byte);
      return;
    }
    out.push_back(byte | 0x80);
  }
}

}  // namespace internal

template <class Out>
void write_var_i32(Out& out, std::int32_t value) {
  internal::write_signed_leb(out, value);
}
template <class Out>
void write_var_i64(Out& out, std::int64_t value) {
  internal::write_signed_leb(out, value);
}

template <class Out>
void write_u32_le(Out& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
template <class Out>
void write_u64_le(Out& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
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
