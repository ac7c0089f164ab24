/*
 * Validates UTF-8 in one forward pass and reports where it stopped. The lead byte gives the
 * sequence width, the second byte is checked against a range that depends on the lead, and later
 * bytes need only be continuations.
 */
#include "support/utf8.h"

#include "support/debug.h"

namespace kex {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The accepted range of the second byte of a 3- or 4-byte sequence, which
// excludes overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_fits(std::uint8_t first, std::uint8_t second) {
  if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (first == 0xED) return second >= 0x80 && second <= 0x9F;
  if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
  return is_continuation(second);
}

// Returns 0 for bytes that cannot start a multi-byte sequence: continuations, 0xC0 and 0xC1
// (overlong forms only) and anything above 0xF4.
std::size_t sequence_width(std::uint8_t first) {
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string Utf8Error::debug() const {
  return debug_record("Utf8Error",
                      {{"valid_up_to", std::to_string(valid_up_to)},
                       {"error_len", error_len ? "Some(" + std::to_string(*error_len) + ")" : "None"}});
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(first);
    if (width == 0) return Utf8Error{i, 1};
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (!second_byte_fits(first, bytes[i + 1])) return Utf8Error{i, 1};
    // For E2 82 41, the byte at k = 2 is no continuation, so error_len is 2; for E2 82 alone the
    // input ends there and error_len stays empty.
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      if (!is_continuation(bytes[i + k])) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace kex
