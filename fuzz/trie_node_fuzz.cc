// Trie node decoding over arbitrary bytes. Decoding must fail cleanly and
// never read out of bounds; a node that decodes, read through its view and
// encoded again from its parts, must give back exactly the bytes it was
// decoded from (inline children of 33 bytes or more aside, which no child
// reference can hold), and those bytes must decode to the same ranges.
#include <cstddef>
#include <cstdint>
#include <span>

#include "branchvault/node.h"
#include "primitives/trie/node_codec.h"
#include "support/panic.h"

namespace {

using kp_trie::NodeRanges;
using kp_trie::TrieNodeCodec;

std::uint64_t end_of(const NodeRanges& ranges) {
  std::uint64_t end = 1;
  auto take = [&](kp_trie::ByteRange r) {
    if (r.start > r.end) kex::panic("range ends before it starts");
    end = std::max(end, r.end);
  };
  if (const auto* leaf = std::get_if<NodeRanges::Leaf>(&ranges.node)) {
    take(leaf->partial.range);
    take(leaf->value.range);
  }
  if (const auto* branch = std::get_if<NodeRanges::Branch>(&ranges.node)) {
    take(branch->partial.range);
    end = std::max(end, branch->partial.range.end + 2);  // the bitmap
    if (branch->value) take(branch->value->range);
    for (const auto& child : branch->children)
      if (child) take(child->range);
  }
  return end;
}

// The view's parts encoded again, or nothing when a child cannot be a reference.
std::optional<tarno::Output> reencode(const branchvault::NodeView& view) {
  if (std::holds_alternative<branchvault::NodeView::Empty>(view.node)) return tarno::Output{0};
  if (const auto* leaf = std::get_if<branchvault::NodeView::Leaf>(&view.node))
    return TrieNodeCodec::encode_leaf(leaf->partial.right_bytes().partial_key(), leaf->value);
  const auto& branch = std::get<branchvault::NodeView::Branch>(view.node);
  std::array<std::optional<kp_trie::ChildRef>, 16> children;
  for (std::size_t i = 0; i < 16; ++i) {
    if (!branch.children[i]) continue;
    auto ref = branchvault::child_ref_from_view(*branch.children[i]);
    if (!ref) return std::nullopt;
    children[i] = *ref;
  }
  return TrieNodeCodec::encode_branch(branch.partial.right_bytes().partial_key(), children, branch.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto ranges = TrieNodeCodec::decode_ranges(input);
  if (!ranges) return 0;
  const std::uint64_t end = end_of(*ranges);
  if (end > size) kex::panic("range beyond the input");
  const auto view = branchvault::resolve(*ranges, input);
  const auto encoded = reencode(view);
  if (!encoded) return 0;
  if (encoded->size() != end || !std::equal(encoded->begin(), encoded->end(), input.begin()))
    kex::panic("re-encoding differs from the decoded bytes");
  auto again = TrieNodeCodec::decode_ranges(*encoded);
  if (!again || !(*again == *ranges)) kex::panic("re-encoding decodes differently");
  return 0;
}
