/*
 * Decodes the primitive values of the binary format by moving one cursor forward over a borrowed
 * span. Fixed-width numbers and strings take their bytes through read_bytes, while LEB128 numbers,
 * flags and type codes go byte by byte through read_u8. KEX_TRY passes a failure of either
 * straight to the caller, so a decoder only adds the errors of its own encoding. A decoder that
 * fails midway has already consumed bytes.
 */
#include "wasm/byte_reader.h"

#include <limits>

namespace corvex_wasm {
namespace {

ModuleError eof() { return stream_error_to_module_error(StreamError::UnexpectedEof); }

template <class V>
ModuleError error(V variant) {
  return ModuleError{std::move(variant)};
}

}  // namespace

ModuleResult<std::span<const std::uint8_t>> ByteReader::read_bytes(std::size_t n) {
  // Comparing n with what remains, rather than position_ + n with the size, cannot overflow for a
  // huge n. The returned span points into the input and is usable only as long as that input
  // lives.
  if (remaining() < n) return kex::Err(eof());
  auto out = bytes_.subspan(position_, n);
  position_ += n;
  return out;
}

ModuleResult<std::uint32_t> ByteReader::read_u32_le() {
  auto bytes = KEX_TRY(read_bytes(4));
  std::uint32_t value = 0;
  // Shifting makes the result independent of host byte order: 78 56 34 12 gives 0x12345678. The
  // cast keeps the top byte's shift by 24 out of signed int arithmetic.
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return value;
}

ModuleResult<std::uint64_t> ByteReader::read_u64_le() {
  auto bytes = KEX_TRY(read_bytes(8));
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return value;
}

ModuleResult<std::uint32_t> ByteReader::read_var_u32() {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    std::uint8_t byte = KEX_TRY(read_u8());
    // Four bytes supply bits 0 to 27, so the fifth may carry only bits 28 to 31. A value of 0x10
    // there would be bit 32.
    if (i == 4) {
      // The continuation bit is checked before the value bits.
      if (byte & 0x80) return kex::Err(error(module_error::InvalidVarUint32{}));
      if (byte > 0x0F) return kex::Err(error(module_error::InvalidVarInt32{}));
    }
    // Groups arrive lowest first: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return kex::Err(error(module_error::InvalidVarUint32{}));  // not reached: the 5th byte decides
}

ModuleResult<std::int32_t> ByteReader::read_var_i32() {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    std::uint8_t byte = KEX_TRY(read_u8());
    if (i == 4) {
      // Bits 4 to 6 of the fifth byte must repeat bit 31 (its bit 3).
      bool sign_consistent = byte <= 0x07 || (byte >= 0x78 && byte <= 0x7F);
      if (!sign_consistent) return kex::Err(error(module_error::InvalidVarInt32{}));
      // For 80 80 80 80 78 the low four bits are 8, which land as 0x80000000, the smallest int32.
      value |= static_cast<std::uint32_t>(byte & 0x0F) << 28;
      return static_cast<std::int32_t>(value);
    }
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // This exit is taken with i at most 3, so the shift is at most 28 and stays defined for 32
      // bits. The single byte 0x40 gives 0x40 | (~0 << 7) = 0xFFFFFFC0, which is -64.
      unsigned shift = 7 * (i + 1);
      if (byte & 0x40) value |= ~std::uint32_t{0} << shift;
      return static_cast<std::int32_t>(value);
    }
  }
  return kex::Err(error(module_error::InvalidVarInt32{}));
}

ModuleResult<std::int64_t> ByteReader::read_var_i64() {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    std::uint8_t byte = KEX_TRY(read_u8());
    if (i == 9) {
      // Nine bytes fill bits 0 to 62, leaving only bit 63. The other six value bits must repeat
      // it, so just 0x00 and 0x7F remain.
      if (byte != 0x00 && byte != 0x7F) return kex::Err(error(module_error::InvalidVarInt64{}));
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
      return static_cast<std::int64_t>(value);
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      unsigned shift = 7 * (i + 1);
      if (byte & 0x40) value |= ~std::uint64_t{0} << shift;
      return static_cast<std::int64_t>(value);
    }
  }
  return kex::Err(error(module_error::InvalidVarInt64{}));
}

ModuleResult<std::int8_t> ByteReader::read_var_i7() {
  std::uint8_t byte = KEX_TRY(read_u8());
  if (byte & 0x80) return kex::Err(error(module_error::InvalidVarInt7{byte}));
  if (byte & 0x40) return static_cast<std::int8_t>(byte | 0x80);
  return static_cast<std::int8_t>(byte);
}

ModuleResult<bool> ByteReader::read_var_u1() {
  std::uint8_t byte = KEX_TRY(read_u8());
  if (byte > 1) return kex::Err(error(module_error::InvalidVarUint1{byte}));
  return byte == 1;
}

ModuleResult<ValueType> ByteReader::read_value_type() {
  std::int8_t code = KEX_TRY(read_var_i7());
  // The codes are the single bytes 0x7F down to 0x7C seen as signed 7-bit numbers, matching the
  // 0x7F - type that write_value_type emits.
  switch (code) {
    case -1:
      return ValueType::I32;
    case -2:
      return ValueType::I64;
    case -3:
      return ValueType::F32;
    case -4:
      return ValueType::F64;
    default:
      return kex::Err(error(module_error::UnknownValueType{code}));
  }
}

ModuleResult<std::string> ByteReader::read_string() {
  std::uint32_t length = KEX_TRY(read_var_u32());
  auto bytes = KEX_TRY(read_bytes(length));
  if (!is_valid_utf8(bytes)) return kex::Err(error(module_error::NonUtf8String{}));
  return std::string(bytes.begin(), bytes.end());
}

ModuleResult<std::uint32_t> count_to_varuint32(std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return kex::Err(error(module_error::Other{"Count does not fit in 32 bits"}));
  }
  return static_cast<std::uint32_t>(count);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t min;
    // Each branch keeps the lead byte's value bits and the smallest code point that needs this
    // length. E2 82 AC starts with cp 2 and ends as 0x20AC.
    if ((b0 & 0xE0) == 0xC0) {
      length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      // A continuation byte in lead position, or a lead from 0xF8 up, ends here.
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      std::uint8_t b = bytes[i + k];
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum 0x80, and is refused as overlong. Leads 0xF5 to 0xF7
    // get past the mask above and are stopped by the upper bound.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace corvex_wasm
