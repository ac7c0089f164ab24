// A reference model of the trie for tests and benchmarks: a plain insertion
// trie with one level per nibble, encoded recursively with the node codec. It
// shares no code with the root stream or the root fold, so the roots it gives
// are an independent check on theirs. It also writes honest compact proofs of
// the keys it holds, in the form the proof verifier expects. Recursive and
// unoptimised: for small and medium inputs only.
#pragma once

#include <array>
#include <cassert>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "primitives/trie/layout.h"
#include "primitives/trie/node_codec.h"

namespace kp_trie::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes nibbles_of(std::span<const std::uint8_t> key) {
  Bytes out;
  for (std::uint8_t b : key) {
    out.push_back(b >> 4);
    out.push_back(b & 0x0F);
  }
  return out;
}

// Nibbles packed the way the encoders take them.
inline Bytes pack_nibbles(std::span<const std::uint8_t> nibbles) {
  Bytes out;
  std::size_t i = 0;
  if (nibbles.size() % 2 == 1) out.push_back(nibbles[i++]);
  for (; i < nibbles.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  return out;
}

// How `ReferenceTrie::prove` writes a proof: honestly, or with one of the two
// faults a verifier must catch.
enum class ProofForm {
  Honest,
  ValueLeftIn,        // the proven value stays in its node
  HashedChildOnPath,  // the first hashed child on the path keeps its hash; the proof stops there
};

template <class H>
class ReferenceTrie {
 public:
  explicit ReferenceTrie(std::optional<std::uint32_t> value_threshold) : threshold_(value_threshold) {}

  // Sets the value of `key`, replacing an earlier one.
  void insert(std::span<const std::uint8_t> key, Bytes value) {
    Node* node = &root_;
    for (std::uint8_t n : nibbles_of(key)) {
      if (!node->children[n]) node->children[n] = std::make_unique<Node>();
      node = node->children[n].get();
    }
    node->value = std::move(value);
  }

  Bytes root_node() const {
    if (!root_.value && child_count(root_) == 0) return Bytes{0};
    return encode(compress(&root_), std::nullopt);
  }
  Hash root() const { return H::hash(root_node()); }

  // An honest compact proof of `key`, which the trie must hold: the root node
  // first, then one node per child on the key's path that is referenced by
  // hash, each with the value and the on-path child left out.
  std::vector<Bytes> prove(std::span<const std::uint8_t> key, ProofForm form = ProofForm::Honest) const {
    const Bytes path = nibbles_of(key);
    return proof_nodes(compress(&root_), path, 0, form);
  }

 private:
  struct Node {
    std::optional<Bytes> value;
    std::array<std::unique_ptr<Node>, 16> children;
  };
  // A node after merging the run of value-less single-child nodes below it
  // into its partial key.
  struct Compressed {
    Bytes partial;
    const Node* node;
  };

  static std::size_t child_count(const Node& n) {
    std::size_t count = 0;
    for (const auto& c : n.children) count += c != nullptr;
    return count;
  }

  static Compressed compress(const Node* node) {
    Compressed c{{}, node};
    while (!c.node->value && child_count(*c.node) == 1) {
      for (std::uint8_t i = 0; i < 16; ++i) {
        if (c.node->children[i]) {
          c.partial.push_back(i);
          c.node = c.node->children[i].get();
          break;
        }
      }
    }
    return c;
  }

  // Encodes `c`, with `on_path` (if set) giving the slot and the reference to
  // write there instead of the genuine one, and `omit_value` leaving the value
  // out the way a proof does.
  Bytes encode(const Compressed& c, std::optional<std::pair<std::size_t, ChildRef>> on_path,
               bool omit_value = false) const {
    const Bytes packed = pack_nibbles(c.partial);
    const PartialKey partial{packed, c.partial.size()};
    Hash value_hash{};
    std::optional<ValueView> value;
    if (omit_value) {
      if (child_count(*c.node) == 0) value = ValueView::inline_value({});
    } else if (c.node->value) {
      value = ValueView::inline_value(*c.node->value);
      if (is_hashed_value(threshold_, c.node->value->size())) {
        value_hash = H::hash(*c.node->value);
        value = ValueView::hashed(value_hash);
      }
    }
    if (child_count(*c.node) == 0) return TrieNodeCodec::encode_leaf(partial, *value);
    std::array<std::optional<ChildRef>, 16> children;
    for (std::size_t i = 0; i < 16; ++i) {
      if (c.node->children[i]) children[i] = child_ref(c.node->children[i].get());
    }
    if (on_path) children[on_path->first] = on_path->second;
    return TrieNodeCodec::encode_branch(partial, children, value);
  }

  ChildRef child_ref(const Node* child) const {
    const Bytes encoding = encode(compress(child), std::nullopt);
    if (encoding.size() >= kHashLength) return ChildRef::hash(H::hash(encoding));
    return ChildRef::inline_node(encoding);
  }

  std::vector<Bytes> proof_nodes(const Compressed& c, const Bytes& key, std::size_t pos,
                                 ProofForm form) const {
    assert(key.size() >= pos + c.partial.size());
    const std::size_t end = pos + c.partial.size();
    if (key.size() == end) return {encode(c, std::nullopt, form != ProofForm::ValueLeftIn)};
    const std::uint8_t n = key[end];
    const Node* child = c.node->children[n].get();
    assert(child != nullptr);
    const Compressed child_c = compress(child);
    const bool child_hashed = encode(child_c, std::nullopt).size() >= kHashLength;
    if (child_hashed && form == ProofForm::HashedChildOnPath) return {encode(c, std::nullopt)};
    std::vector<Bytes> below = proof_nodes(child_c, key, end + 1, form);
    std::vector<Bytes> out;
    if (child_hashed) {
      // Referenced by hash in the trie: left out here, supplied as the next node.
      out.push_back(encode(c, std::pair{std::size_t{n}, ChildRef::inline_node({})}));
      out.insert(out.end(), below.begin(), below.end());
    } else {
      // Inline in the trie: embedded in place, its own value left out.
      out.push_back(encode(c, std::pair{std::size_t{n}, ChildRef::inline_node(below.front())}));
      out.insert(out.end(), below.begin() + 1, below.end());
    }
    return out;
  }

  std::optional<std::uint32_t> threshold_;
  Node root_;
};

}  // namespace kp_trie::testing
