#include "branchvault/proof/verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "branchvault/nibble.h"
#include "branchvault/node.h"
#include "support/debug.h"
#include "support/panic.h"

namespace branchvault {

namespace {

using kp_trie::Hash;
using kp_trie::kHashLength;
using Slots = std::array<std::optional<ChildRef>, 16>;
template <class T>
using ProofResult = kex::Result<T, ProofError>;

ProofError bad_child(Bytes bytes) { return {ProofError::BadChildReference{std::move(bytes)}}; }

// One node on the current path. Entries wait on the stack for as long as the
// walk is below them, so they hold only the node's bytes and what the walk
// changed; the view is resolved again from the bytes when the walk is back.
struct StackEntry {
  LeftNibbleSlice prefix;                  // the key's nibbles leading to this node
  std::span<const std::uint8_t> encoding;  // the node's bytes, borrowed
  std::optional<ValueView> value;          // what the re-encoding writes
  std::optional<ChildRef> rebuilt_child;   // the reference of the child the walk entered
  std::size_t rebuilt_slot = 0;
  std::size_t child_index = 0;  // slots below are complete
  bool is_inline = false;
  std::optional<Hash> value_hash;  // a long expected value under the hashed layout

  // The entry and, for the walk to go on with, its view.
  static ProofResult<std::pair<StackEntry, NodeView>> create(std::span<const std::uint8_t> encoding,
                                                             LeftNibbleSlice prefix, bool is_inline) {
    auto ranges = kp_trie::TrieNodeCodec::decode_ranges(encoding);
    if (!ranges) return kex::Err(ProofError{ProofError::NodeDecode{std::move(ranges).error()}});
    StackEntry entry{prefix, encoding, std::nullopt, std::nullopt, 0, 0, is_inline, std::nullopt};
    const NodeView view = resolve(*ranges, encoding);
    if (const auto* leaf = std::get_if<NodeView::Leaf>(&view.node)) entry.value = leaf->value;
    if (const auto* branch = std::get_if<NodeView::Branch>(&view.node)) entry.value = branch->value;
    return std::pair{std::move(entry), view};
  }

  // The node's view; its bytes decoded once already, so they decode again.
  NodeView view() const {
    auto ranges = kp_trie::TrieNodeCodec::decode_ranges(encoding);
    if (!ranges) kex::panic("proof node no longer decodes");
    return resolve(*ranges, encoding);
  }

  // The entry of the child the walk enters: an inline child decoded in place,
  // or for an omitted one the proof node at the cursor, which moves on.
  static ProofResult<std::pair<StackEntry, NodeView>> enter_child(std::size_t& cursor,
                                                                  std::span<const Bytes> proof,
                                                                  const ChildView& child,
                                                                  LeftNibbleSlice child_prefix) {
    if (child.kind == ChildView::Kind::Hash) {
      if (child.bytes.size() != kHashLength)
        return kex::Err(bad_child({child.bytes.begin(), child.bytes.end()}));
      Hash hash;
      std::copy(child.bytes.begin(), child.bytes.end(), hash.begin());
      return kex::Err(ProofError{ProofError::HashChild{hash}});
    }
    if (!child.bytes.empty()) return create(child.bytes, child_prefix, true);
    if (cursor >= proof.size()) return kex::Err(ProofError{ProofError::MissingProofNode{}});
    return create(proof[cursor++], child_prefix, false);
  }

  // Completes the slots from `child_index` up to `end`: each child the node
  // gives there must make a reference.
  ProofResult<void> complete_slots(const NodeView& view, std::size_t end) {
    const auto* branch = std::get_if<NodeView::Branch>(&view.node);
    if (branch == nullptr) return {};
    for (std::size_t i = child_index; i < end; ++i) {
      if (!branch->children[i]) continue;
      auto ref = child_ref_from_view(*branch->children[i]);
      if (!ref) return kex::Err(bad_child(std::move(ref).error().bytes));
    }
    child_index = end;
    return {};
  }

  // The child references of a completed branch: the node's own, and the
  // rebuilt one of the entered child. The entered child's own view is never
  // made a reference (complete_slots skipped it): an inline child longer than
  // 32 bytes may be entered when its rebuilt encoding is short enough.
  Slots slots(const NodeView::Branch& branch) const {
    Slots out;
    for (std::size_t i = 0; i < 16; ++i) {
      if (rebuilt_child && i == rebuilt_slot) continue;
      if (branch.children[i]) out[i] = *child_ref_from_view(*branch.children[i]);
    }
    if (rebuilt_child) out[rebuilt_slot] = *rebuilt_child;
    return out;
  }

  Bytes reencode(const NodeView& view) const {
    std::optional<ValueView> written = value;
    if (value_hash) written = ValueView::hashed(*value_hash);
    if (const auto* leaf = std::get_if<NodeView::Leaf>(&view.node)) {
      if (!written) kex::panic("proof leaf without a value to write");
      return kp_trie::TrieNodeCodec::encode_leaf(leaf->partial.right_bytes().partial_key(), *written);
    }
    if (const auto* branch = std::get_if<NodeView::Branch>(&view.node))
      return kp_trie::TrieNodeCodec::encode_branch(branch->partial.right_bytes().partial_key(),
                                                   slots(*branch), written);
    return Bytes{0};
  }
};

template <class Layout, class Hasher>
void store_expected_value(StackEntry& entry, std::span<const std::uint8_t> value) {
  if (kp_trie::is_hashed_value(Layout::kValueThreshold, value.size())) {
    entry.value_hash = Hasher::hash(value);
    entry.value.reset();
    return;
  }
  entry.value = ValueView::inline_value(value);
}

// The reference the parent writes for a closed entry. A rebuilt inline node
// must stay under 32 bytes: at 32 it would be written exactly like a hash
// reference, which would let a forged inline child stand in for a hashed one.
template <class Hasher>
ProofResult<ChildRef> reference_of(const StackEntry& entry, const Bytes& encoding) {
  if (!entry.is_inline) return ChildRef::hash(Hasher::hash(encoding));
  if (encoding.size() >= kHashLength) return kex::Err(bad_child(encoding));
  return ChildRef::inline_node(encoding);
}

Bytes copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string hash_debug(const Hash& hash) { return kex::debug_bytes(copy_of(hash)); }

// The walk's state besides the entries themselves.
struct Walk {
  std::span<const Bytes> proof;
  LeftNibbleSlice key;
  std::span<const std::uint8_t> key_bytes;
  std::span<const std::uint8_t> value;
  std::size_t cursor = 1;  // the root node is taken
  bool pending = true;     // the key has not met its node yet
};

// One step on the current entry: the prefix of a child to enter, or nothing
// when the entry is to be closed. Where the key ends, the expected value
// goes back in.
template <class Layout, class Hasher>
ProofResult<std::optional<LeftNibbleSlice>> advance_item(Walk& walk, StackEntry& entry,
                                                         const NodeView& view) {
  if (!walk.pending || !walk.key.starts_with(entry.prefix)) return std::optional<LeftNibbleSlice>();
  const ValueMatch match = match_value_at_node(walk.key, entry.prefix.length(), view);
  struct Visitor {
    Walk& walk;
    StackEntry& entry;
    ProofResult<std::optional<LeftNibbleSlice>> matched() const {
      store_expected_value<Layout, Hasher>(entry, walk.value);
      walk.pending = false;
      return std::optional<LeftNibbleSlice>();
    }
    ProofResult<std::optional<LeftNibbleSlice>> operator()(const ValueMatch::MatchesLeaf&) const {
      return matched();
    }
    ProofResult<std::optional<LeftNibbleSlice>> operator()(const ValueMatch::MatchesBranchValue&) const {
      return matched();
    }
    ProofResult<std::optional<LeftNibbleSlice>> operator()(const ValueMatch::KeyAbsent&) const {
      return kex::Err(ProofError{ProofError::ValueMissing{copy_of(walk.key_bytes)}});
    }
    ProofResult<std::optional<LeftNibbleSlice>> operator()(const ValueMatch::ValuePresent&) const {
      return kex::Err(ProofError{ProofError::ValueNotOmitted{copy_of(walk.key_bytes)}});
    }
    ProofResult<std::optional<LeftNibbleSlice>> operator()(const ValueMatch::EnterChild& e) const {
      return std::optional<LeftNibbleSlice>(e.child_prefix);
    }
  };
  return std::visit(Visitor{walk, entry}, match.kind);
}

// The slots below the child are completed, then the child's own entry made.
ProofResult<std::pair<StackEntry, NodeView>> descend(Walk& walk, StackEntry& entry, const NodeView& view,
                                                     const LeftNibbleSlice& child_prefix) {
  const std::size_t slot = *child_prefix.nibble_at(child_prefix.length() - 1);
  KEX_TRY(entry.complete_slots(view, slot));
  const ChildView& child = *std::get<NodeView::Branch>(view.node).children[slot];
  return StackEntry::enter_child(walk.cursor, walk.proof, child, child_prefix);
}

// The remaining slots are completed, the node re-encoded and its reference
// made.
template <class Hasher>
ProofResult<ChildRef> close_entry(StackEntry& entry, const NodeView& view) {
  KEX_TRY(entry.complete_slots(view, 16));
  const Bytes encoding = entry.reencode(view);
  return reference_of<Hasher>(entry, encoding);
}

}  // namespace

template <class Layout, class Hasher>
kex::Result<void, ProofError> verify_proof(const Hash& root, std::span<const Bytes> proof,
                                           std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> value) {
  if (proof.empty()) return kex::Err(ProofError{ProofError::MissingProofNode{}});
  Walk walk{proof, LeftNibbleSlice(key), key, value};
  auto [current, view] = KEX_TRY(StackEntry::create(proof[0], walk.key.truncated(0), false));
  std::vector<StackEntry> stack;
  while (true) {
    const std::optional<LeftNibbleSlice> child_prefix =
        KEX_TRY((advance_item<Layout, Hasher>(walk, current, view)));
    if (child_prefix) {
      auto child = KEX_TRY(descend(walk, current, view, *child_prefix));
      stack.push_back(std::move(current));
      current = std::move(child.first);
      view = child.second;
      continue;
    }
    const ChildRef reference = KEX_TRY(close_entry<Hasher>(current, view));
    if (!stack.empty()) {
      current = std::move(stack.back());
      stack.pop_back();
      current.rebuilt_child = reference;
      current.rebuilt_slot = current.child_index;
      ++current.child_index;
      view = current.view();
      continue;
    }
    if (walk.cursor < proof.size()) return kex::Err(ProofError{ProofError::ExtraProofNode{}});
    if (reference.buffer != root) return kex::Err(ProofError{ProofError::RootDiffers{reference.buffer}});
    return {};
  }
}

template kex::Result<void, ProofError> verify_proof<kp_trie::InlineLayout, kp_trie::Blake2TrieHasher>(
    const Hash&, std::span<const Bytes>, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
template kex::Result<void, ProofError> verify_proof<kp_trie::HashedValueLayout, kp_trie::Blake2TrieHasher>(
    const Hash&, std::span<const Bytes>, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
template kex::Result<void, ProofError> verify_proof<kp_trie::InlineLayout, kp_trie::KeccakTrieHasher>(
    const Hash&, std::span<const Bytes>, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
template kex::Result<void, ProofError> verify_proof<kp_trie::HashedValueLayout, kp_trie::KeccakTrieHasher>(
    const Hash&, std::span<const Bytes>, std::span<const std::uint8_t>, std::span<const std::uint8_t>);

std::string ProofError::display() const {
  struct Visitor {
    std::string operator()(const NodeDecode& e) const {
      return "proof node could not be decoded: " + e.error.display();
    }
    std::string operator()(const ExtraProofNode&) const { return "proof has nodes left after the root"; }
    std::string operator()(const ValueNotOmitted&) const {
      return "proof holds the value it should leave out";
    }
    std::string operator()(const HashChild&) const {
      return "proof gives a child on the key's path by its hash";
    }
    std::string operator()(const BadChildReference&) const { return "invalid child reference in proof"; }
    std::string operator()(const ValueMissing&) const { return "trie holds no value at the key"; }
    std::string operator()(const MissingProofNode&) const { return "proof ends before the key's path"; }
    std::string operator()(const RootDiffers&) const { return "rebuilt root differs from the expected root"; }
  };
  return std::visit(Visitor{}, kind);
}

std::string ProofError::debug() const {
  struct Visitor {
    std::string operator()(const NodeDecode& e) const {
      return kex::debug_tuple("NodeDecode", {e.error.debug()});
    }
    std::string operator()(const ExtraProofNode&) const { return "ExtraProofNode"; }
    std::string operator()(const ValueNotOmitted& e) const {
      return kex::debug_tuple("ValueNotOmitted", {kex::debug_bytes(e.key)});
    }
    std::string operator()(const HashChild& e) const {
      return kex::debug_tuple("HashChild", {hash_debug(e.hash)});
    }
    std::string operator()(const BadChildReference& e) const {
      return kex::debug_tuple("BadChildReference", {kex::debug_bytes(e.bytes)});
    }
    std::string operator()(const ValueMissing& e) const {
      return kex::debug_tuple("ValueMissing", {kex::debug_bytes(e.key)});
    }
    std::string operator()(const MissingProofNode&) const { return "MissingProofNode"; }
    std::string operator()(const RootDiffers& e) const {
      return kex::debug_tuple("RootDiffers", {hash_debug(e.rebuilt)});
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace branchvault
