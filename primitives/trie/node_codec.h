// The node codec: whole trie nodes of both state versions. Decoding reads one
// node from the start of a byte string into byte ranges of that string,
// copying nothing and ignoring any bytes after the node; encoding writes a
// leaf or a branch from its parts, in the form the caller hands each value
// (the layout decides which values are hashes, not the codec).
//
// Node bytes, all lengths TARNO Compact<u32>, hashes raw:
//   empty   00
//   leaf    head, partial key, value (length and bytes, or the 32 hash bytes)
//   branch  head, partial key, 2-byte little-endian child bitmap, the value if
//           any, then per set bit in nibble order: length and bytes, where 32
//           bytes are the child's hash and any other length its own encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec/tarno.h"
#include "primitives/trie/layout.h"
#include "primitives/trie/node_header.h"
#include "support/result.h"

namespace kp_trie {

// [start, end) within the decoded bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The partial key's bytes; when `odd`, the first byte holds the key's first
// nibble in its low half and its high half is not part of the key.
struct PartialRange {
  ByteRange range;
  bool odd = false;
  bool operator==(const PartialRange&) const = default;
};

struct ValueRange {
  enum class Kind : std::uint8_t { Inline, Hashed };
  Kind kind = Kind::Inline;
  ByteRange range;  // the value's bytes, or the 32 bytes of its hash
  bool operator==(const ValueRange&) const = default;
};

struct ChildRange {
  enum class Kind : std::uint8_t { Hash, Inline };
  Kind kind = Kind::Inline;
  ByteRange range;  // exactly 32 bytes for Hash; the child's encoding otherwise
  bool operator==(const ChildRange&) const = default;
};

// A decoded node as ranges of its encoding.
struct NodeRanges {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Leaf {
    PartialRange partial;
    ValueRange value;
    bool operator==(const Leaf&) const = default;
  };
  struct Branch {
    PartialRange partial;
    std::optional<ValueRange> value;
    std::array<std::optional<ChildRange>, 16> children;
    bool operator==(const Branch&) const = default;
  };
  std::variant<Empty, Leaf, Branch> node;
  bool operator==(const NodeRanges&) const = default;
};

// A borrowed node value: its bytes (possibly none), or the 32 bytes of its hash.
struct ValueView {
  enum class Kind : std::uint8_t { Inline, Hashed };
  Kind kind = Kind::Inline;
  std::span<const std::uint8_t> bytes;

  static ValueView inline_value(std::span<const std::uint8_t> bytes) { return {Kind::Inline, bytes}; }
  static ValueView hashed(std::span<const std::uint8_t, kHashLength> hash) { return {Kind::Hashed, hash}; }
};

// An owned child reference of fixed size: the child's hash, or its encoding
// of at most 32 bytes in a zero-filled buffer.
struct ChildRef {
  enum class Kind : std::uint8_t { Hash, Inline };
  Kind kind = Kind::Hash;
  std::array<std::uint8_t, kHashLength> buffer{};
  std::uint8_t length = 0;  // of the inline encoding; 32 for a hash

  static ChildRef hash(const Hash& hash) {
    return {Kind::Hash, hash, static_cast<std::uint8_t>(kHashLength)};
  }
  // `encoding` holds at most 32 bytes.
  static ChildRef inline_node(std::span<const std::uint8_t> encoding);
  std::span<const std::uint8_t> bytes() const { return std::span(buffer).first(length); }
};

// A partial key as the encoders take it: the packed bytes and the nibble
// count; when the count is odd the first byte's low half is the first nibble
// and its high half is ignored.
struct PartialKey {
  std::span<const std::uint8_t> bytes;
  std::size_t nibble_count = 0;
};

// The codec's error: a tagged enumeration.
struct TrieCodecError {
  // An odd partial key whose first byte has a non-zero high half.
  struct BadFormat {
    bool operator==(const BadFormat&) const = default;
  };
  // A TARNO codec error: "out of data", "Unallowed encoding", "Bitmap without
  // a child." or "out of range decoding Compact<u32>".
  struct Decode {
    tarno::Error error;
    bool operator==(const Decode&) const = default;
  };
  std::variant<BadFormat, Decode> kind;

  std::string display() const;
  std::string debug() const;
  bool operator==(const TrieCodecError&) const = default;
};

// The 16-bit child bitmap: bit i set means a child at nibble i.
struct Bitmap {
  std::uint16_t bits = 0;

  // The bitmap of two little-endian bytes, or "Bitmap without a child." for 0.
  [[nodiscard]] static tarno::DecodeResult<Bitmap> read_from(std::span<const std::uint8_t, 2> bytes);
  bool has_child(std::size_t nibble) const { return (bits >> nibble) & 1; }
};

struct TrieNodeCodec {
  // The ranges of the node at the start of `bytes`; bytes after it are
  // ignored. The first failing step decides the error.
  [[nodiscard]] static kex::Result<NodeRanges, TrieCodecError> decode_ranges(
      std::span<const std::uint8_t> bytes);

  // A leaf: Leaf head for an inline value, ValueHashLeaf for a hashed one.
  [[nodiscard]] static tarno::Output encode_leaf(PartialKey partial, ValueView value);

  // A branch: Branch head without value, with an inline value, or
  // ValueHashBranch for a hashed one. A hash child is written as 80 and the
  // hash, an inline child as its length and bytes. A branch given no child is
  // written with bitmap 00 00, which decoding refuses.
  [[nodiscard]] static tarno::Output encode_branch(PartialKey partial,
                                                   const std::array<std::optional<ChildRef>, 16>& children,
                                                   std::optional<ValueView> value);
};

}  // namespace kp_trie
