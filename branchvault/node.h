// Node views: a decoded proof node read in place, its partial key, value and
// child references borrowed from the node's bytes; and the two decisions the
// proof verifier takes about one node: what it says about the key under test
// (`match_value_at_node`) and how one of its children becomes a reference for
// re-encoding (`child_ref_from_view`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "branchvault/nibble.h"
#include "primitives/trie/node_codec.h"
#include "support/result.h"

namespace branchvault {

using kp_trie::ChildRef;
using kp_trie::ValueView;

// A child as its parent gives it: a 32-byte hash, or the child's own encoding
// inline. An inline child of length 0 marks a child the proof supplies as a
// separate node.
struct ChildView {
  enum class Kind : std::uint8_t { Hash, Inline };
  Kind kind = Kind::Inline;
  std::span<const std::uint8_t> bytes;
};

struct NodeView {
  struct Empty {};
  struct Leaf {
    NibbleSlice partial;
    ValueView value;
  };
  struct Branch {
    NibbleSlice partial;
    std::array<std::optional<ChildView>, 16> children;
    std::optional<ValueView> value;
  };
  std::variant<Empty, Leaf, Branch> node;
};

// The view of `encoding` through the ranges the node codec decoded from it.
[[nodiscard]] NodeView resolve(const kp_trie::NodeRanges& ranges, std::span<const std::uint8_t> encoding);

// What a node says about a key whose first `prefix_length` nibbles lead to it.
struct ValueMatch {
  // The key ends at this leaf, whose value is left out (an empty inline value).
  struct MatchesLeaf {};
  // The key ends at this branch, which carries no value.
  struct MatchesBranchValue {};
  // The trie holds no value at the key.
  struct KeyAbsent {};
  // The key ends here but the node still carries a value.
  struct ValuePresent {};
  // The key goes on below a present child; `child_prefix` is the key up to
  // and including the child's nibble.
  struct EnterChild {
    LeftNibbleSlice child_prefix;
  };
  std::variant<MatchesLeaf, MatchesBranchValue, KeyAbsent, ValuePresent, EnterChild> kind;
};

// The key must start with the node's prefix of `prefix_length` nibbles.
[[nodiscard]] ValueMatch match_value_at_node(const LeftNibbleSlice& key, std::size_t prefix_length,
                                             const NodeView& node);

// The child's bytes when they cannot be a reference.
struct InvalidChildReference {
  std::vector<std::uint8_t> bytes;
};

// A hash view of 32 bytes becomes a hash reference, an inline view of at most
// 32 bytes an inline one; anything else fails with a copy of its bytes.
[[nodiscard]] kex::Result<ChildRef, InvalidChildReference> child_ref_from_view(const ChildView& view);

}  // namespace branchvault
