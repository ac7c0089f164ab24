/*
 * Pins the exact bytes a `RootStream` produces for leaves, heads, branches, inline values and
 * embedded children. Most expectations are literal hex, so a change in the encoding shows up even
 * if writer and reader change together; the head test also decodes what was written. Cases sit on
 * the boundaries where the encoding changes shape: a full first head byte, a 64-byte value and a
 * 32-byte child.
 */
#include "primitives/trie/trie_stream.h"

#include <gtest/gtest.h>

#include "primitives/trie/node_header.h"
#include "primitives/trie/testing/hex.h"

namespace kp_trie {
namespace {

using testing::hex;
using testing::to_hex;
using Stream = RootStream<Blake2TrieHasher>;

// The result only borrows `bytes`, so the caller's buffer must outlive its use.
StreamValue inline_value(std::span<const std::uint8_t> bytes) { return {StreamValue::Inline{bytes}}; }

// Counts up and wraps at 16, which keeps each element a valid nibble at lengths far above 16.
std::vector<std::uint8_t> nibbles(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 16);
  return out;
}

TEST(RootStream, WritesLeaves) {
  const auto aa = hex("AA");
  const auto v12 = hex("01 02");
  struct Case {
    std::vector<std::uint8_t> partial;
    std::span<const std::uint8_t> value;
    const char* expected;
  };
  // In the second case three nibbles give head 0x40 | 3 = 43; the odd first nibble stands alone as
  // 01, 2 and 3 pack into 23, and the one-byte value has length prefix 1 * 4 = 04.
  const Case cases[] = {
      {{}, aa, "40 04 AA"},
      {{1, 2, 3}, aa, "43 01 23 04 AA"},
      {{0xA, 0xB}, v12, "42 AB 08 01 02"},
  };
  for (const Case& c : cases) {
    Stream s;
    s.append_leaf(c.partial, inline_value(c.value));
    EXPECT_EQ(to_hex(s.bytes()), to_hex(hex(c.expected)));
  }
  Stream empty;
  empty.append_empty();
  EXPECT_EQ(to_hex(empty.bytes()), "00");
}

TEST(RootStream, HeadsAroundTheFirstByteLimit) {
  struct Case {
    StreamHead kind;
    std::size_t nibbles;
    const char* starts;
  };
  // A leaf head holds counts up to 62 in its first byte. From 63 on the byte is 7F and the rest
  // follows: 317 leaves 254, written FE, while 318 leaves 255, written FF and then a closing 00.
  // The hashed kinds have fewer count bits, so they spill at 31 and 15.
  const Case cases[] = {
      {StreamHead::Leaf, 62, "7E"},
      {StreamHead::Leaf, 63, "7F 00 00"},
      {StreamHead::Leaf, 64, "7F 01"},
      {StreamHead::Leaf, 317, "7F FE"},
      {StreamHead::Leaf, 318, "7F FF 00"},
      {StreamHead::Leaf, 573, "7F FF FF 00"},
      {StreamHead::ValueHashLeaf, 30, "3E"},
      {StreamHead::ValueHashLeaf, 31, "3F 00"},
      {StreamHead::ValueHashBranch, 14, "1E"},
      {StreamHead::ValueHashBranch, 15, "1F 00"},
      {StreamHead::BranchWithoutValue, 0, "80"},
      {StreamHead::BranchWithValue, 0, "C0"},
  };
  for (const Case& c : cases) {
    tarno::Output out;
    Stream::head_bytes(out, c.kind, nibbles(c.nibbles));
    const auto expected = hex(c.starts);
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(to_hex(std::span(out).first(expected.size())), to_hex(expected)) << c.nibbles;
    // The head reads back as the count, followed by ceil(n / 2) key bytes.
    NodeInput input(out);
    // Decoding moves `input` past the head, which leaves just the packed key to be measured below.
    auto head = NodeHead::decode(input);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->nibble_count, c.nibbles);
    EXPECT_EQ(input.remaining_len(), (c.nibbles + 1) / 2) << c.nibbles;
  }
}

TEST(RootStream, BranchBitmapsAndValues) {
  struct Case {
    std::vector<std::size_t> children;
    const char* bitmap;
  };
  const Case cases[] = {{{3, 5}, "28 00"}, {{15}, "00 80"}, {{0, 4}, "11 00"}};
  for (const Case& c : cases) {
    std::array<bool, 16> flags{};
    for (std::size_t i : c.children) flags[i] = true;
    Stream s;
    s.begin_branch({}, std::nullopt, flags);
    EXPECT_EQ(to_hex(s.bytes()), "80" + to_hex(hex(c.bitmap)));
  }
  std::array<bool, 16> flags{};
  flags[0] = true;
  Hash h;
  h.fill(0x77);
  Stream hashed;
  hashed.begin_branch({}, StreamValue{StreamValue::Hashed{h}}, flags);
  // Head 10, bitmap 01 00 for child 0, then the raw hash with no length.
  EXPECT_EQ(to_hex(hashed.bytes()), "100100" + to_hex(h));
  Stream leaf;
  leaf.append_leaf({}, StreamValue{StreamValue::Hashed{h}});
  EXPECT_EQ(to_hex(leaf.bytes()), "20" + to_hex(h));
}

TEST(RootStream, InlineValueLengths) {
  struct Case {
    std::size_t length;
    const char* prefix;
  };
  // Up to 63 the length prefix is one byte, length * 4, so 63 gives FC. At 64 it takes two bytes,
  // 64 * 4 + 1 = 257, low byte first: 01 01.
  const Case cases[] = {{0, "40 00"}, {32, "40 80"}, {63, "40 FC"}, {64, "40 01 01"}};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> value(c.length, 0xAB);
    Stream s;
    s.append_leaf({}, inline_value(value));
    const auto prefix = hex(c.prefix);
    EXPECT_EQ(to_hex(s.bytes()), to_hex(prefix) + to_hex(value));
  }
}

TEST(RootStream, ChildrenUnder32BytesAreInline) {
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u}) {
    Stream child;
    const std::vector<std::uint8_t> body(length, 0x40);
    // Fill the child stream with `length` bytes through a leaf's value.
    if (length >= 2) {
      // A leaf with an empty key spends one byte on the head and one on the value's length, so a
      // value of `length - 2` bytes makes the child exactly `length` long.
      const std::vector<std::uint8_t> value(length - 2, 0x55);
      child.append_leaf({}, inline_value(value));
    } else if (length == 1) {
      child.append_empty();
    }
    ASSERT_EQ(child.bytes().size(), length);
    // Taken before the move, because `append_child` releases the child's bytes.
    const std::vector<std::uint8_t> copy(child.bytes().begin(), child.bytes().end());
    Stream parent;
    parent.append_child(std::move(child));
    if (length >= 32) {
      EXPECT_EQ(to_hex(parent.bytes()), "80" + to_hex(Blake2TrieHasher::hash(copy))) << length;
    } else {
      tarno::Output expected;
      tarno::encode_bytes(expected, copy);
      EXPECT_EQ(to_hex(parent.bytes()), to_hex(expected)) << length;
      EXPECT_EQ(parent.bytes()[0], length * 4) << length;
    }
  }
}

}  // namespace
}  // namespace kp_trie
