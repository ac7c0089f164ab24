/*
 * Compares node heads with literal bytes in both directions, then exercises the byte reader
 * beneath them and the packing of partial keys. `NodeInput` only borrows its bytes, so each test
 * keeps them in a local for as long as it reads. One test goes on using an input after failed
 * reads, since a reader could return the right error and still have moved.
 */
#include "primitives/trie/node_header.h"

#include <gtest/gtest.h>

#include "primitives/trie/testing/hex.h"

namespace kp_trie {
namespace {

using testing::hex;
using testing::to_hex;

TEST(NodeHead, DecodesAndEncodesEveryKindAndCount) {
  struct Case {
    const char* bytes;
    NodeHead head;
  };
  // A full field is followed by bytes that are added to it, and FF means that another follows: 7F
  // FE is 63 + 254 = 317, while 318 needs 7F FF 00, that is 63 + 255 + 0. The field's largest
  // value depends on the kind, so the list reaches it at 63, 31 and 15.
  const Case cases[] = {
      {"00", NodeHead::empty()},
      {"40", NodeHead::leaf(0)},
      {"7E", NodeHead::leaf(62)},
      {"7F 00", NodeHead::leaf(63)},
      {"7F 01", NodeHead::leaf(64)},
      {"7F FE", NodeHead::leaf(317)},
      {"7F FF 00", NodeHead::leaf(318)},
      {"7F FF FF 00", NodeHead::leaf(573)},
      {"80", NodeHead::branch(0, false)},
      {"C0", NodeHead::branch(0, true)},
      {"BF 00", NodeHead::branch(63, false)},
      {"FF 00", NodeHead::branch(63, true)},
      {"3E", NodeHead::value_hash_leaf(30)},
      {"3F 00", NodeHead::value_hash_leaf(31)},
      {"1E", NodeHead::value_hash_branch(14)},
      {"1F 00", NodeHead::value_hash_branch(15)},
      {"1F 05", NodeHead::value_hash_branch(20)},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    NodeInput input(bytes);
    auto head = NodeHead::decode(input);
    ASSERT_TRUE(head.has_value()) << c.bytes;
    EXPECT_EQ(*head, c.head) << c.bytes;
    // A decoder that left a closing 00 unread would still give the right count; only the position
    // shows it.
    EXPECT_EQ(input.position(), bytes.size()) << c.bytes;
    tarno::Output out;
    c.head.encode(out);
    EXPECT_EQ(to_hex(out), to_hex(bytes)) << c.bytes;
  }
}

TEST(NodeHead, ConsumesOnlyTheHead) {
  const auto bytes = hex("00 FF FF");
  NodeInput input(bytes);
  ASSERT_TRUE(NodeHead::decode(input).has_value());
  EXPECT_EQ(input.position(), 1u);
}

TEST(NodeHead, RefusesBadAndShortHeads) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // "7F" ends where the first continuation byte is due, "7F FF" after one that announces another.
  const Case cases[] = {
      {"01", "Unallowed encoding"}, {"05", "Unallowed encoding"}, {"0F", "Unallowed encoding"},
      {"", "out of data"},          {"7F", "out of data"},        {"7F FF", "out of data"},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    NodeInput input(bytes);
    auto head = NodeHead::decode(input);
    ASSERT_FALSE(head.has_value()) << c.bytes;
    EXPECT_EQ(head.error().desc(), c.error) << c.bytes;
    EXPECT_EQ(head.error().cause(), nullptr);
  }
}

TEST(NodeInput, FailedReadsLeaveThePosition) {
  const auto bytes = hex("AA BB");
  NodeInput input(bytes);
  ASSERT_TRUE(read_node_byte(input).has_value());
  // One byte is left, so asking for two must fail without taking it; the read of 0xBB below
  // depends on that.
  auto too_many = read_node_bytes(input, 2);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().desc(), "out of data");
  EXPECT_EQ(input.position(), 1u);
  // A count near the top of the range must not wrap around the check.
  EXPECT_FALSE(read_node_bytes(input, ~std::uint64_t{0}).has_value());
  auto rest = read_node_bytes(input, 1);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ((*rest)[0], 0xBB);
  EXPECT_FALSE(read_node_byte(input).has_value());
  std::uint8_t buf[1];
  EXPECT_EQ(input.read(buf).error().desc(), "out of data");
}

TEST(NodeHead, ShortagesInsideACompactLengthAreOutOfData) {
  // The codec's compact reader reports the node input's own shortage text.
  const auto bytes = hex("01");
  // 01 opens the two-byte compact form (64 is 01 01), so the reader runs out at the second byte.
  NodeInput input(bytes);
  auto n = tarno::decode_compact_u32(input);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().desc(), "out of data");
}

TEST(ExtendWithHead, PacksPartialNibbles) {
  struct Case {
    std::vector<std::uint8_t> nibbles;
    const char* expected;
  };
  // Three nibbles give 0x40 | 3 = 43, then 1 alone as 01 and the pair 2, 3 as 23.
  const Case cases[] = {
      {{1, 2, 3}, "43 01 23"},
      {{0xA, 0xB}, "42 AB"},
      {{7}, "41 07"},
      {{}, "40"},
  };
  for (const Case& c : cases) {
    tarno::Output out;
    const HeadSizeParts parts = head_size_parts(c.nibbles.size(), 0x40, 2);
    extend_with_head(out, parts.first_byte, parts.remainder, c.nibbles);
    EXPECT_EQ(to_hex(out), to_hex(hex(c.expected)));
  }
}

TEST(HeadSizeParts, SplitsAtTheFieldsLargestValue) {
  EXPECT_EQ(head_size_parts(62, 0x40, 2).first_byte, 0x7E);
  EXPECT_EQ(head_size_parts(62, 0x40, 2).remainder, 0u);
  // The remainder is one more than the count still to add: 63 leaves 1 and is encoded 7F 00, so
  // that 0 can mean no continuation byte at all.
  EXPECT_EQ(head_size_parts(63, 0x40, 2).first_byte, 0x7F);
  EXPECT_EQ(head_size_parts(63, 0x40, 2).remainder, 1u);
  EXPECT_EQ(head_size_parts(15, 0x10, 4).first_byte, 0x1F);
  EXPECT_EQ(head_size_parts(15, 0x10, 4).remainder, 1u);
  // Counts round-trip through the continuation bytes at every step.
  for (std::uint64_t count = 0; count < 2000; ++count) {
    tarno::Output out;
    // The three-bit prefix leaves a field of 31. The last count, 1999, is 31 + 7 * 255 + 183, so
    // it takes seven FF bytes before its final one.
    write_head_size(count, 0x20, 3, out);
    NodeInput input(out);
    auto head = NodeHead::decode(input);
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->nibble_count, count);
    ASSERT_EQ(input.position(), out.size());
  }
}

}  // namespace
}  // namespace kp_trie
