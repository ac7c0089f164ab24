/*
 * Turns the ranges the codec decoded into views of the encoding, then reads such views to steer a
 * walk down the trie. A view from resolve goes to match_value_at_node, which compares the partial
 * key first and only then looks at the value or child slot. The views point into the encoding, so
 * it must outlive them.
 */
#include "branchvault/node.h"

#include <algorithm>

namespace branchvault {

namespace {

using kp_trie::ByteRange;
using kp_trie::ChildRange;
using kp_trie::NodeRanges;
using kp_trie::ValueRange;

// The end is exclusive and subspan checks no bounds, so the range must come from decoding this
// same encoding.
std::span<const std::uint8_t> bytes_in(std::span<const std::uint8_t> encoding, ByteRange range) {
  return encoding.subspan(range.start, range.end - range.start);
}

// An odd partial has its first nibble in the low half of its first byte, so the slice skips one:
// 0A BC reads as A, B, C.
NibbleSlice partial_of(std::span<const std::uint8_t> encoding, const kp_trie::PartialRange& partial) {
  return NibbleSlice(bytes_in(encoding, partial.range), partial.odd ? 1 : 0);
}

ValueView value_of(std::span<const std::uint8_t> encoding, const ValueRange& value) {
  const auto kind =
      value.kind == ValueRange::Kind::Hashed ? ValueView::Kind::Hashed : ValueView::Kind::Inline;
  return ValueView{kind, bytes_in(encoding, value.range)};
}

bool is_omitted_value(const ValueView& value) {
  return value.kind == ValueView::Kind::Inline && value.bytes.empty();
}

}  // namespace

NodeView resolve(const NodeRanges& ranges, std::span<const std::uint8_t> encoding) {
  if (const auto* leaf = std::get_if<NodeRanges::Leaf>(&ranges.node))
    return {NodeView::Leaf{partial_of(encoding, leaf->partial), value_of(encoding, leaf->value)}};
  if (const auto* branch = std::get_if<NodeRanges::Branch>(&ranges.node)) {
    NodeView::Branch view;
    view.partial = partial_of(encoding, branch->partial);
    // A missing value stays nullopt, distinct from an empty inline one; match_value_at_node relies
    // on the difference.
    if (branch->value) view.value = value_of(encoding, *branch->value);
    for (std::size_t i = 0; i < 16; ++i) {
      if (!branch->children[i]) continue;
      const auto kind = branch->children[i]->kind == ChildRange::Kind::Hash ? ChildView::Kind::Hash
                                                                            : ChildView::Kind::Inline;
      view.children[i] = ChildView{kind, bytes_in(encoding, branch->children[i]->range)};
    }
    return {view};
  }
  return {NodeView::Empty{}};
}

ValueMatch match_value_at_node(const LeftNibbleSlice& key, std::size_t prefix_length, const NodeView& node) {
  if (const auto* leaf = std::get_if<NodeView::Leaf>(&node.node)) {
    if (!key.matches_at(leaf->partial, prefix_length)) return {ValueMatch::KeyAbsent{}};
    // The partial matched, but the key may run on: with key AB CD, prefix 1 and partial B, 4 is
    // not 2, so the key is absent.
    if (key.length() != prefix_length + leaf->partial.length()) return {ValueMatch::KeyAbsent{}};
    if (is_omitted_value(leaf->value)) return {ValueMatch::MatchesLeaf{}};
    return {ValueMatch::ValuePresent{}};
  }
  if (const auto* branch = std::get_if<NodeView::Branch>(&node.node)) {
    if (!key.matches_at(branch->partial, prefix_length)) return {ValueMatch::KeyAbsent{}};
    const std::size_t end = prefix_length + branch->partial.length();
    // Unlike at a leaf, an empty inline value counts as present here, since a branch can leave its
    // value out altogether.
    if (key.length() == end) {
      if (branch->value) return {ValueMatch::ValuePresent{}};
      return {ValueMatch::MatchesBranchValue{}};
    }
    // The partial matched and the key is longer, so the nibble exists.
    const std::uint8_t nibble = *key.nibble_at(end);
    if (!branch->children[nibble]) return {ValueMatch::KeyAbsent{}};
    // The extra nibble is the slot taken, so callers can read the slot back from the end of the
    // prefix. Key AB CD with end 2 takes slot 12 and yields 3 nibbles.
    return {ValueMatch::EnterChild{key.truncated(end + 1)}};
  }
  return {ValueMatch::KeyAbsent{}};
}

kex::Result<ChildRef, InvalidChildReference> child_ref_from_view(const ChildView& view) {
  auto invalid = [&] { return kex::Err(InvalidChildReference{{view.bytes.begin(), view.bytes.end()}}); };
  if (view.kind == ChildView::Kind::Hash) {
    // This must come before the copy, which writes as many bytes as the view holds into a
    // fixed-size hash.
    if (view.bytes.size() != kp_trie::kHashLength) return invalid();
    kp_trie::Hash hash;
    std::copy(view.bytes.begin(), view.bytes.end(), hash.begin());
    return ChildRef::hash(hash);
  }
  if (view.bytes.size() > kp_trie::kHashLength) return invalid();
  return ChildRef::inline_node(view.bytes);
}

}  // namespace branchvault
