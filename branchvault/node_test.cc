/*
 * Runs short hand-written encodings through the real codec and resolve, then checks the views, the
 * answer for each node shape and the lengths a child reference may have. Since decoding comes
 * first, a change in the codec's format can fail these tests too.
 */
#include "branchvault/node.h"

#include <gtest/gtest.h>

#include "primitives/trie/testing/hex.h"

namespace branchvault {
namespace {

using kp_trie::testing::hex;

// The result points into the argument's bytes. With a temporary argument, the view may be used
// only within the same full expression.
NodeView view_of(const std::vector<std::uint8_t>& encoding) {
  auto ranges = kp_trie::TrieNodeCodec::decode_ranges(encoding);
  EXPECT_TRUE(ranges.has_value());
  return resolve(*ranges, encoding);
}

// The names are picked by variant index, so their order must follow the alternatives of
// ValueMatch::kind.
const char* match_name(const ValueMatch& m) {
  constexpr const char* kNames[] = {"MatchesLeaf", "MatchesBranchValue", "KeyAbsent", "ValuePresent",
                                    "EnterChild"};
  return kNames[m.kind.index()];
}

TEST(NodeView, ResolvesRangesIntoBorrowedViews) {
  // The value AA sits at offset 5, and the child in slot 1 is the last four bytes, 41 02 04 BB.
  const auto encoding = hex("C1 07 02 00 04 AA 10 41 02 04 BB");
  const NodeView view = view_of(encoding);
  const auto& branch = std::get<NodeView::Branch>(view.node);
  EXPECT_EQ(branch.partial.length(), 1u);
  EXPECT_EQ(branch.partial.nibble_at(0), 7);
  ASSERT_TRUE(branch.value.has_value());
  // Comparing addresses rather than contents proves that the value was not copied.
  EXPECT_EQ(branch.value->bytes.data(), encoding.data() + 5);
  ASSERT_TRUE(branch.children[1].has_value());
  EXPECT_EQ(branch.children[1]->kind, ChildView::Kind::Inline);
  EXPECT_EQ(branch.children[1]->bytes.size(), 4u);
  EXPECT_FALSE(branch.children[0].has_value());
}

TEST(MatchValueAtNode, AnswersForEachNodeShape) {
  struct Case {
    const char* node;
    const char* key;
    std::size_t prefix_length;
    const char* expected;
  };
  // The 64 digits make a 32-byte hash. The string is named because the table keeps a pointer into
  // it.
  const std::string hashed_leaf = "22 AB" + std::string(64, 'e');
  // Where prefix_length is 1, the key's leading A counts as already walked, so the node's partial
  // is compared from the second nibble.
  const Case cases[] = {
      {"00", "AB", 0, "KeyAbsent"},
      {"42 AB 00", "AB", 0, "MatchesLeaf"},
      {"42 AB 04 01", "AB", 0, "ValuePresent"},
      {hashed_leaf.c_str(), "AB", 0, "ValuePresent"},
      {"42 AB 00", "AC", 0, "KeyAbsent"},     // differs in the partial
      {"43 0A BC 00", "AB", 0, "KeyAbsent"},  // key ends inside the partial
      {"41 0B 00", "AB CD", 1, "KeyAbsent"},  // key goes on past the leaf
      {"41 0B 00", "AB", 1, "MatchesLeaf"},
      {"C1 0B 02 00 00 00", "AB", 1, "ValuePresent"},  // an empty inline value is still a value
      {"81 0B 02 00 00", "AB", 1, "MatchesBranchValue"},
      {"80 02 00 00", "A1", 1, "EnterChild"},
      {"80 02 00 00", "AB", 1, "KeyAbsent"},
      {"80 02 00 00", "A0", 1, "KeyAbsent"},   // slot 0 has no child
      {"80 02 00 00", "1B", 0, "EnterChild"},  // empty partial: straight to the slot
  };
  for (const Case& c : cases) {
    const auto node = hex(c.node);
    const auto key_bytes = hex(c.key);
    const ValueMatch m = match_value_at_node(LeftNibbleSlice(key_bytes), c.prefix_length, view_of(node));
    EXPECT_STREQ(match_name(m), c.expected) << c.node << " / " << c.key;
  }
  const auto key_bytes = hex("AB CD");
  // The node's bytes die with this statement, but the match stays usable because it refers at most
  // to the key.
  const ValueMatch m = match_value_at_node(LeftNibbleSlice(key_bytes), 0, view_of(hex("81 0A 02 00 00")));
  ASSERT_TRUE(
      std::holds_alternative<ValueMatch::KeyAbsent>(m.kind));  // partial A at offset 0 matches, B -> slot 11
  // Partial B matches at index 1, and the next nibble, C, picks slot 12, which is present. The
  // child prefix is then A, B, C.
  const ValueMatch enter = match_value_at_node(LeftNibbleSlice(key_bytes), 1, view_of(hex("81 0B 00 10 00")));
  ASSERT_TRUE(std::holds_alternative<ValueMatch::EnterChild>(enter.kind));
  EXPECT_EQ(std::get<ValueMatch::EnterChild>(enter.kind).child_prefix.length(), 3u);
}

TEST(ChildRefFromView, AcceptsOnlyReferenceLengths) {
  // The sizes sit on the limit of 32 and one byte to either side of it.
  const std::vector<std::uint8_t> b32(32, 0x11), b33(33, 0x22), b31(31, 0x33);
  // An inline child with no bytes gives a reference of length 0, not an error.
  auto inline0 = child_ref_from_view({ChildView::Kind::Inline, {}});
  ASSERT_TRUE(inline0.has_value());
  EXPECT_EQ(inline0->kind, ChildRef::Kind::Inline);
  EXPECT_EQ(inline0->length, 0u);
  auto inline32 = child_ref_from_view({ChildView::Kind::Inline, b32});
  ASSERT_TRUE(inline32.has_value());
  EXPECT_EQ(inline32->length, 32u);
  auto inline33 = child_ref_from_view({ChildView::Kind::Inline, b33});
  ASSERT_FALSE(inline33.has_value());
  EXPECT_EQ(inline33.error().bytes, b33);
  auto hash = child_ref_from_view({ChildView::Kind::Hash, b32});
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->kind, ChildRef::Kind::Hash);
  // A hash must have exactly 32 bytes, so 31 fails here although an inline view of that size would
  // pass.
  EXPECT_FALSE(child_ref_from_view({ChildView::Kind::Hash, b31}).has_value());
}

}  // namespace
}  // namespace branchvault
