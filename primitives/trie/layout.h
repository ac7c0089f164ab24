// Trie layouts and hashers: the two kinds of base-16 trie that the trie host
// functions compute roots of and verify proofs against, and the two hash
// functions either kind is hashed with. Both layouts share one node format
// (node_header.h, node_codec.h); a layout only decides which values are written
// by their hash. Layouts and hashers are types, fixed per instance of the
// code that uses them, and hold no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kp_trie {

// Node hashes, value hashes and roots are all of this length.
inline constexpr std::size_t kHashLength = 32;
using Hash = std::array<std::uint8_t, kHashLength>;

// The state version byte of the trie host functions. Other byte values are
// refused by the host functions before they reach the trie code.
enum class TrieVersion : std::uint8_t {
  V0 = 0,  // every value inline: InlineLayout
  V1 = 1,  // values of 33 bytes or more by hash: HashedValueLayout
};

// State version 0: every value is written inside its node.
struct InlineLayout {
  static constexpr std::optional<std::uint32_t> kValueThreshold = std::nullopt;
};

// State version 1: a value of 33 bytes or more is written as its 32-byte hash.
struct HashedValueLayout {
  static constexpr std::optional<std::uint32_t> kValueThreshold = 33;
};

// The value threshold of a state version: absent for V0, 33 for V1.
constexpr std::optional<std::uint32_t> value_threshold(TrieVersion version) {
  return version == TrieVersion::V1 ? HashedValueLayout::kValueThreshold : InlineLayout::kValueThreshold;
}

// Whether a value of `length` bytes is written by its hash under `threshold`.
// A 32-byte value, as long as a hash, stays inline.
constexpr bool is_hashed_value(std::optional<std::uint32_t> threshold, std::size_t length) {
  return threshold.has_value() && length >= *threshold;
}

// BLAKE2b with a 32-byte digest, unkeyed.
struct Blake2TrieHasher {
  [[nodiscard]] static Hash hash(std::span<const std::uint8_t> bytes);
};

// Keccak-256 with the original Keccak padding, not SHA3-256.
struct KeccakTrieHasher {
  [[nodiscard]] static Hash hash(std::span<const std::uint8_t> bytes);
};

}  // namespace kp_trie
