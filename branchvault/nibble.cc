/*
 * Compares packed 4-bit key slices in place, keeping within each slice's length so that nibbles
 * past a cut never affect the result.
 */
#include "branchvault/nibble.h"

#include <algorithm>
#include <cstring>

namespace branchvault {

std::optional<std::uint8_t> LeftNibbleSlice::nibble_at(std::size_t i) const {
  if (i >= length_) return std::nullopt;
  const std::uint8_t byte = bytes_[i / 2];
  return i % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

LeftNibbleSlice LeftNibbleSlice::truncated(std::size_t n) const {
  LeftNibbleSlice out = *this;
  out.length_ = std::min(n, length_);
  return out;
}

bool LeftNibbleSlice::operator==(const LeftNibbleSlice& other) const {
  if (length_ != other.length_) return false;
  // Length 3 compares byte 0 whole, then only the high half of byte 1. The whole > 0 test keeps an
  // empty span's possibly null pointer away from memcmp.
  const std::size_t whole = length_ / 2;
  if (whole > 0 && std::memcmp(bytes_.data(), other.bytes_.data(), whole) != 0) return false;
  return length_ % 2 == 0 || (bytes_[whole] >> 4) == (other.bytes_[whole] >> 4);
}

bool LeftNibbleSlice::starts_with(const LeftNibbleSlice& prefix) const {
  // truncated() cannot lengthen a slice, so a longer prefix fails on unequal lengths.
  return truncated(prefix.length()) == prefix;
}

bool LeftNibbleSlice::matches_at(const NibbleSlice& partial, std::size_t offset) const {
  for (std::size_t i = 0; i < partial.length(); ++i) {
    const auto nibble = nibble_at(offset + i);
    if (!nibble || *nibble != partial.nibble_at(i)) return false;
  }
  return true;
}

}  // namespace branchvault
