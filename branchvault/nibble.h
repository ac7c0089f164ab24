// Nibble slices: read-only views of keys and partial keys as 4-bit nibbles,
// the high half of each byte first. Neither view owns or copies its bytes;
// both live no longer than the bytes they borrow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "primitives/trie/node_codec.h"

namespace branchvault {

class NibbleSlice;

// A key, or a prefix of one: from the first nibble of its bytes up to any
// nibble. Nothing beyond the length is ever read or compared.
class LeftNibbleSlice {
 public:
  // The whole key: twice as many nibbles as bytes.
  explicit LeftNibbleSlice(std::span<const std::uint8_t> bytes) : bytes_(bytes), length_(2 * bytes.size()) {}

  std::size_t length() const { return length_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // Nibble i, absent at or past the length.
  std::optional<std::uint8_t> nibble_at(std::size_t i) const;
  // The same bytes with length min(n, length).
  LeftNibbleSlice truncated(std::size_t n) const;
  // This slice cut to the prefix's length equals the prefix; false for a
  // prefix longer than the slice.
  bool starts_with(const LeftNibbleSlice& prefix) const;
  // Every nibble of `partial` equals this slice's nibble at offset + i, and
  // that nibble exists. An empty partial matches at any offset.
  bool matches_at(const NibbleSlice& partial, std::size_t offset) const;

  // Equal lengths and equal nibbles up to the length.
  bool operator==(const LeftNibbleSlice& other) const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t length_;
};

// A partial key in the packed form the node encoders take: when the count is
// odd, the first byte's low half is the first nibble. Indexing yields that
// byte with its high half cleared.
struct RightBytes {
  std::span<const std::uint8_t> bytes;
  std::size_t nibble_count = 0;

  std::size_t size() const { return bytes.size(); }
  std::uint8_t operator[](std::size_t i) const {
    return i == 0 && nibble_count % 2 == 1 ? bytes[0] & 0x0F : bytes[i];
  }
  kp_trie::PartialKey partial_key() const { return {bytes, nibble_count}; }
};

// The partial key of a decoded node: its bytes from nibble `offset` to the
// end.
class NibbleSlice {
 public:
  NibbleSlice() = default;
  NibbleSlice(std::span<const std::uint8_t> bytes, std::size_t offset) : bytes_(bytes), offset_(offset) {}

  std::size_t length() const { return 2 * bytes_.size() - offset_; }
  // Nibble i, for i below the length.
  std::uint8_t nibble_at(std::size_t i) const {
    const std::size_t at = offset_ + i;
    const std::uint8_t byte = bytes_[at / 2];
    return at % 2 == 0 ? byte >> 4 : byte & 0x0F;
  }
  // The partial key's bytes as a node encoding holds them, without copying.
  RightBytes right_bytes() const { return {bytes_.subspan(offset_ / 2), length()}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace branchvault
