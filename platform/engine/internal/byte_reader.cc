/*
 * Decodes the primitive values of the WebAssembly binary format from a span, moving one cursor
 * forward as it goes. Variable-length integers all pass through leb, while fixed-width values and
 * the text of names take their bytes through a single bounds-checked slice. Reads check the
 * remaining length before they touch the data, and a failure comes back as a Result with an offset
 * into the whole module. A failed read can leave the cursor past bytes it had already taken, so
 * the position afterwards is no place to resume from.
 */
#include "platform/engine/internal/byte_reader.h"

#include "platform/engine/internal/limits.h"

namespace kex::engine::internal {

// The offset is the cursor's at the time of the call: after a byte has been consumed it lies one
// past that byte.
Error ByteReader::fail(std::string_view what) const {
  return Error::text(std::string(what) + " at offset " + std::to_string(offset()));
}

Result<std::uint8_t, Error> ByteReader::u8(std::string_view what) {
  if (pos_ >= bytes_.size()) return Err(fail(std::string("unexpected end reading ") + std::string(what)));
  return bytes_[pos_++];
}

Result<std::uint64_t, Error> ByteReader::leb(unsigned bits, bool is_signed, std::string_view what) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  // Rounds up to whole groups of seven bits: 32 bits give 38 / 7 = 5 bytes, 33 bits also 5, and 64
  // bits 10.
  const unsigned max_bytes = (bits + 6) / 7;
  for (unsigned i = 0;; ++i) {
    if (pos_ >= bytes_.size()) return Err(fail(std::string("unexpected end reading ") + std::string(what)));
    const std::uint8_t byte = bytes_[pos_++];
    const bool last = (byte & 0x80) == 0;
    if (i == max_bytes - 1) {
      // The final byte may only carry the bits that fit; for signed values
      // the unused bits must repeat the sign.
      const unsigned used = bits - shift;
      if (!last) return Err(fail(std::string("integer representation too long in ") + std::string(what)));
      const std::uint8_t payload = byte & 0x7F;
      if (is_signed) {
        // For s32 the fifth byte has used = 32 - 28 = 4, so payload >> 3 leaves the sign bit and
        // three unused bits, which must be 0 or 15.
        const std::uint8_t sign_and_unused = static_cast<std::uint8_t>(payload >> (used - 1));
        const std::uint8_t all = static_cast<std::uint8_t>((1u << (7 - used + 1)) - 1);
        if (sign_and_unused != 0 && sign_and_unused != all)
          return Err(fail(std::string("integer too large in ") + std::string(what)));
      } else if (used < 7 && (payload >> used) != 0) {
        return Err(fail(std::string("integer too large in ") + std::string(what)));
      }
    }
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if (last) {
      // Bit 0x40 of the last byte is the sign. The bytes 0x80 0x7F give 0x3F80 with shift 14, and
      // filling from bit 14 up makes -128. Ten-byte values end with shift 70, where shifting a
      // 64-bit value would be undefined.
      if (is_signed && shift < 64 && (byte & 0x40)) result |= ~std::uint64_t{0} << shift;
      return result;
    }
  }
}

Result<std::uint32_t, Error> ByteReader::u32(std::string_view what) {
  return static_cast<std::uint32_t>(KEX_TRY(leb(32, false, what)));
}
Result<std::int32_t, Error> ByteReader::s32(std::string_view what) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(KEX_TRY(leb(32, true, what))));
}
Result<std::int64_t, Error> ByteReader::s64(std::string_view what) {
  return static_cast<std::int64_t>(KEX_TRY(leb(64, true, what)));
}

Result<std::int64_t, Error> ByteReader::s33(std::string_view what) {
  return static_cast<std::int64_t>(KEX_TRY(leb(33, true, what)));
}

Result<std::uint8_t, Error> ByteReader::peek(std::string_view what) const {
  if (pos_ >= bytes_.size()) return Err(fail(std::string("unexpected end reading ") + std::string(what)));
  return bytes_[pos_];
}

Result<std::uint32_t, Error> ByteReader::fixed32(std::string_view what) {
  auto b = KEX_TRY(bytes(4, what));
  // Widening each byte first keeps the shift by 24 out of signed int, where a top byte of 0x80 or
  // more would not fit.
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}
Result<std::uint64_t, Error> ByteReader::fixed64(std::string_view what) {
  const std::uint64_t lo = KEX_TRY(fixed32(what));
  const std::uint64_t hi = KEX_TRY(fixed32(what));
  return lo | hi << 32;
}

Result<std::span<const std::uint8_t>, Error> ByteReader::bytes(std::size_t count, std::string_view what) {
  // Comparing with what remains avoids pos_ + count, which could wrap for a huge count.
  if (count > remaining()) return Err(fail(std::string("unexpected end reading ") + std::string(what)));
  auto out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

Result<std::string, Error> ByteReader::name(std::string_view what) {
  const std::uint32_t length = KEX_TRY(u32(what));
  if (length > ImplementationLimits::name_length)
    return Err(fail(std::string(what) + " longer than the limit"));
  auto b = KEX_TRY(bytes(length, what));
  if (!is_valid_utf8(b)) return Err(fail(std::string("malformed UTF-8 encoding in ") + std::string(what)));
  return std::string(b.begin(), b.end());
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // n counts continuation bytes, so the last one is s[i + n] and must lie inside the span.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms: 0xC0 0x80 decodes to 0, which belongs in one byte.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace kex::engine::internal
