/*
 * Checks the node codec against hand-written node bytes, its error texts and random nodes. The
 * table tests turn hex text into bytes, decode them and compare a printed result, in which
 * describe replaces ranges with the bytes they cover, so the expectations need no offsets. The
 * encoder tests compare the output with exact hex strings. The last test joins both directions: it
 * encodes random parts, decodes them, rebuilds the parts from the ranges and expects the same
 * bytes again.
 */
#include "primitives/trie/node_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "primitives/trie/testing/hex.h"

namespace kp_trie {
namespace {

using testing::cat;
using testing::hex;
using testing::to_hex;

// BadFormat carries no TARNO error, so it gets a name here; a Decode error is told by its bare
// description.
std::string codec_error_text(const TrieCodecError& e) {
  if (std::holds_alternative<TrieCodecError::BadFormat>(e.kind)) return "BadFormat";
  return std::string(std::get<TrieCodecError::Decode>(e.kind).error.desc());
}

// A readable form of a decode result, with each range shown as the bytes it
// covers.
std::string describe(std::span<const std::uint8_t> bytes, const kex::Result<NodeRanges, TrieCodecError>& r) {
  if (!r) return "error " + codec_error_text(r.error());
  // `bytes` must be the string that was decoded, because a range holds only offsets into it.
  auto bytes_in = [&](ByteRange range) {
    return to_hex(bytes.subspan(range.start, range.end - range.start));
  };
  auto partial = [&](const PartialRange& p) { return (p.odd ? "odd " : "") + bytes_in(p.range); };
  auto value = [&](const ValueRange& v) {
    return (v.kind == ValueRange::Kind::Hashed ? "hashed " : "inline ") + bytes_in(v.range);
  };
  if (std::holds_alternative<NodeRanges::Empty>(r->node)) return "empty";
  if (const auto* leaf = std::get_if<NodeRanges::Leaf>(&r->node))
    return "leaf [" + partial(leaf->partial) + "] " + value(leaf->value);
  const auto& branch = std::get<NodeRanges::Branch>(r->node);
  std::string out = "branch [" + partial(branch.partial) + "]";
  out += branch.value ? " " + value(*branch.value) : " no value";
  // Only children that are present are printed, with their nibble in decimal. A child of zero
  // bytes still prints its label, which is why some expected texts end in a space.
  for (std::size_t i = 0; i < 16; ++i) {
    if (!branch.children[i]) continue;
    const auto& c = *branch.children[i];
    out += " " + std::to_string(i) + (c.kind == ChildRange::Kind::Hash ? ":hash " : ":inline ") +
           bytes_in(c.range);
  }
  return out;
}

TEST(TrieNodeCodec, DecodesTheNodeKinds) {
  // Sixty-four hex digits are 32 bytes. The letter is lower case because the string also stands in
  // the expected texts, and to_hex writes lower-case digits.
  const std::string h32(64, 'e');
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // In 43 01 23 04 AA the head is the leaf prefix 40 plus 3 nibbles, 01 23 is the odd key, 04
  // announces one byte and AA is the value. A child length of 80 means 32 bytes and so a hash,
  // while 84 means 33 and stays inline. In the row with two values, bitmap 02 00 puts the child at
  // nibble 1.
  const Case cases[] = {
      {"00", "empty"},
      {"00 41 FF", "empty"},
      {"40 00", "leaf [] inline "},
      {"43 01 23 04 AA", "leaf [odd 0123] inline aa"},
      {"43 01 23 04 AA FF FF", "leaf [odd 0123] inline aa"},
      {"20" + h32, "leaf [] hashed " + h32},
      {"80 01 00 00", "branch [] no value 0:inline "},
      {"80 01 00 80" + h32, "branch [] no value 0:hash " + h32},
      {"80 01 00 84" + std::string(66, 'a'), "branch [] no value 0:inline " + std::string(66, 'a')},
      {"C0 02 00 04 AA 10 41 02 04 BB", "branch [] inline aa 1:inline 410204bb"},
      {"11 07 01 00" + h32 + "80" + h32, "branch [odd 07] hashed " + h32 + " 0:hash " + h32},
      {"C0 00 80 04 AA 00", "branch [] inline aa 15:inline "},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(describe(bytes, TrieNodeCodec::decode_ranges(bytes)), c.expected) << c.bytes;
  }
}

TEST(TrieNodeCodec, ReportsTheFirstFormatError) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Several rows run short inside a section: 7F FF adds 63 and 255 and then needs one more byte,
  // 08 AA announces two bytes with one left, and 62 digits leave a hash one byte short. In 43 11
  // the count is odd but the first key byte has a high half of 1. The byte 05 matches none of the
  // head prefixes.
  const Case cases[] = {
      {"", "out of data"},
      {"7F FF", "out of data"},
      {"05", "Unallowed encoding"},
      {"43 11 23 04 AA", "BadFormat"},
      {"41", "out of data"},
      {"43 F1", "BadFormat"},  // the stray high half is seen before the shortage
      {"20" + std::string(62, 'e'), "out of data"},
      {"80 00 00", "Bitmap without a child."},
      {"80 01", "out of data"},
      {"80 01 00", "out of data"},
      {"80 01 00 08 AA", "out of data"},
      {"C0 01 00", "out of data"},
      {"40 01 00", "out of range decoding Compact<u32>"},
      {"40 07 00 00 00 00", "out of range decoding Compact<u32>"},
      {"40 FE FF FF FF", "out of data"},  // 2^30 - 1 bytes announced, none there
      {"40 FF FF FF FF", "out of range decoding Compact<u32>"},
      {"80 01 00 01 00", "out of range decoding Compact<u32>"},
      {"10 01 00" + std::string(62, 'e'), "out of data"},
  };
  for (const Case& c : cases) {
    const auto bytes = hex(c.bytes);
    auto r = TrieNodeCodec::decode_ranges(bytes);
    // ASSERT leaves the test here, so error() is not read from a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(codec_error_text(r.error()), c.error) << c.bytes;
  }
}

TEST(TrieNodeCodec, ErrorTexts) {
  // 41 announces one nibble, so the 1 in the high half of 10 is stray. With 41 alone there is no
  // byte to inspect, and the read that follows runs out of data.
  auto bad = TrieNodeCodec::decode_ranges(hex("41 10"));
  EXPECT_EQ(bad.error().debug(), "BadFormat");
  auto short_input = TrieNodeCodec::decode_ranges(hex("41"));
  EXPECT_EQ(short_input.error().debug(), "Decode(Error { cause: None, desc: \"out of data\" })");
  EXPECT_EQ(short_input.error().display(), "out of data");
}

TEST(TrieNodeCodec, EncodesLeavesAndBranches) {
  Hash v;
  v.fill(0x11);
  Hash c;
  c.fill(0x22);
  const auto aa = hex("AA");
  std::array<std::optional<ChildRef>, 16> children;

  EXPECT_EQ(to_hex(TrieNodeCodec::encode_leaf({}, ValueView::inline_value({}))), "4000");
  const auto partial123 = hex("01 23");
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_leaf({partial123, 3}, ValueView::inline_value(aa))), "43012304aa");
  // The high half of an odd key's first byte is not part of the key.
  const auto dirty = hex("F1 23");
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_leaf({dirty, 3}, ValueView::inline_value(aa))), "43012304aa");
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_leaf({}, ValueView::hashed(v))), "20" + to_hex(v));

  // Expected bytes: head 11 is prefix 10 plus one nibble, 07 is the key and 01 00 the bitmap. The
  // value's hash follows without a length, while the child's hash has its length byte 80 in front.
  children[0] = ChildRef::hash(c);
  const auto seven = hex("07");
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_branch({seven, 1}, children, ValueView::hashed(v))),
            "11070100" + to_hex(v) + "80" + to_hex(c));

  // Empties all sixteen slots, so that no child of the previous case is carried over.
  children = {};
  // An empty encoding is still a child: it sets bit 15, written as 00 80, and adds a length byte
  // 00.
  children[15] = ChildRef::inline_node({});
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_branch({}, children, std::nullopt)), "80008000");
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_branch({}, children, ValueView::inline_value(aa))), "c0008004aa00");

  children = {};
  // inline_node copies the encoding into the reference, so the temporary may go. Bits 3 and 5 make
  // 8 + 32 = 40, hex 28, and each child is written as length byte 08 and its two bytes.
  children[3] = ChildRef::inline_node(hex("40 00"));
  children[5] = ChildRef::inline_node(hex("40 00"));
  EXPECT_EQ(to_hex(TrieNodeCodec::encode_branch({}, children, std::nullopt)),
            "802800"
            "084000"
            "084000");
}

TEST(TrieNodeCodec, ThirtyTwoByteInlineChildIsWrittenLikeAHash) {
  const std::vector<std::uint8_t> node32(32, 0x40);
  std::array<std::optional<ChildRef>, 16> children;
  // Both forms write the length byte 80 and the same 32 bytes, so the encoding does not keep the
  // kind and decoding reports a hash.
  children[0] = ChildRef::inline_node(node32);
  const auto as_inline = TrieNodeCodec::encode_branch({}, children, std::nullopt);
  Hash same;
  same.fill(0x40);
  children[0] = ChildRef::hash(same);
  EXPECT_EQ(as_inline, TrieNodeCodec::encode_branch({}, children, std::nullopt));
  auto decoded = TrieNodeCodec::decode_ranges(as_inline);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<NodeRanges::Branch>(decoded->node).children[0]->kind, ChildRange::Kind::Hash);
}

// Random leaves and branches (inline children under 32 bytes) survive decoding
// and re-encoding from their parts byte for byte, trailing bytes excepted.
TEST(TrieNodeCodec, ReencodingDecodedPartsGivesTheSameBytes) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(8);
  auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    // Counts run from 0 to 79 and so pass 62, 30 and 14, the largest that fit in the first byte of
    // a plain head, a hashed leaf's and a hashed branch's.
    const std::size_t nibbles = rng() % 80;
    auto partial = random_bytes(nibbles / 2 + nibbles % 2);
    if (nibbles % 2 == 1) partial[0] &= 0x0F;
    const auto value = random_bytes(rng() % 70);
    Hash value_hash;
    for (auto& b : value_hash) b = static_cast<std::uint8_t>(rng());
    const bool hashed = rng() % 3 == 0;
    // The view borrows from value_hash or value, which both live until the round ends.
    const ValueView view = hashed ? ValueView::hashed(value_hash) : ValueView::inline_value(value);
    tarno::Output encoded;
    const bool is_branch = rng() % 2 == 0;
    if (is_branch) {
      std::array<std::optional<ChildRef>, 16> children;
      for (std::size_t i = 0; i < 16; ++i) {
        if (rng() % 3 != 0) continue;
        if (rng() % 2 == 0) {
          Hash h;
          for (auto& b : h) b = static_cast<std::uint8_t>(rng());
          children[i] = ChildRef::hash(h);
        } else {
          // Lengths stop at 31, because an inline child of 32 bytes would come back as a hash.
          children[i] = ChildRef::inline_node(random_bytes(rng() % 32));
        }
      }
      // A branch left without children would be written with a zero bitmap, and the decode below
      // would fail.
      if (std::none_of(children.begin(), children.end(), [](const auto& c) { return c.has_value(); }))
        children[rng() % 16] = ChildRef::inline_node({});
      std::optional<ValueView> branch_value;
      if (rng() % 2 == 0) branch_value = view;
      encoded = TrieNodeCodec::encode_branch({partial, nibbles}, children, branch_value);
    } else {
      encoded = TrieNodeCodec::encode_leaf({partial, nibbles}, view);
    }
    auto with_tail = encoded;
    // The ranges index with_tail from here on. Decoding must stop before this extra byte, and the
    // comparison at the end is with the encoding that lacks it.
    with_tail.push_back(0x5A);
    auto decoded = TrieNodeCodec::decode_ranges(with_tail);
    ASSERT_TRUE(decoded.has_value()) << to_hex(encoded);
    auto bytes_of = [&](ByteRange r) {
      return std::span<const std::uint8_t>(with_tail).subspan(r.start, r.end - r.start);
    };
    auto value_of = [&](const ValueRange& r) {
      // ValueView::hashed takes a span of fixed extent 32, while bytes_of returns one of run-time
      // length, so the view is built directly.
      return r.kind == ValueRange::Kind::Hashed ? ValueView{ValueView::Kind::Hashed, bytes_of(r.range)}
                                                : ValueView::inline_value(bytes_of(r.range));
    };
    tarno::Output again;
    if (const auto* leaf = std::get_if<NodeRanges::Leaf>(&decoded->node)) {
      // A decoded partial key gives its bytes and whether it is odd, not the count itself, so the
      // round's own count is used.
      again = TrieNodeCodec::encode_leaf({bytes_of(leaf->partial.range), nibbles}, value_of(leaf->value));
    } else {
      const auto& branch = std::get<NodeRanges::Branch>(decoded->node);
      std::array<std::optional<ChildRef>, 16> children;
      for (std::size_t i = 0; i < 16; ++i) {
        if (!branch.children[i]) continue;
        const auto child = bytes_of(branch.children[i]->range);
        if (branch.children[i]->kind == ChildRange::Kind::Hash) {
          Hash h;
          // A child of kind Hash is exactly 32 bytes long, so the copy fills h and stays within
          // it.
          std::copy(child.begin(), child.end(), h.begin());
          children[i] = ChildRef::hash(h);
        } else {
          children[i] = ChildRef::inline_node(child);
        }
      }
      std::optional<ValueView> branch_value;
      if (branch.value) branch_value = value_of(*branch.value);
      again = TrieNodeCodec::encode_branch({bytes_of(branch.partial.range), nibbles}, children, branch_value);
    }
    ASSERT_EQ(to_hex(again), to_hex(encoded));
  }
}

}  // namespace
}  // namespace kp_trie
