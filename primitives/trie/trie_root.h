// Pair and ordered roots: the 32-byte root of the base-16 trie holding a list
// of key/value pairs, or a list of values keyed by the Compact<u32> encoding
// of their positions, in the node format of state version 0 (no value
// threshold) or 1 (threshold 33), hashed with BLAKE2b-256 or Keccak-256. The
// trie host functions call these; each consumes its list, keeps nothing and
// cannot fail. An empty list has the root hash(00).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "primitives/trie/layout.h"
#include "primitives/trie/trie_stream.h"
#include "rootfold/root_fold.h"

namespace kp_trie {

using Bytes = std::vector<std::uint8_t>;
using KeyValuePairs = std::vector<std::pair<Bytes, Bytes>>;

// `value_threshold` is the layout's: `value_threshold(TrieVersion)`, absent for
// state version 0 and for the first versions of the host functions, 33 for
// state version 1.
//
// A key given more than once keeps the value of its last occurrence; the
// order of the pairs does not matter otherwise.
[[nodiscard]] Hash blake2_pairs_root(KeyValuePairs pairs, std::optional<std::uint32_t> value_threshold);
[[nodiscard]] Hash keccak_pairs_root(KeyValuePairs pairs, std::optional<std::uint32_t> value_threshold);

// Value i is keyed by the Compact<u32> encoding of i.
[[nodiscard]] Hash blake2_list_root(std::vector<Bytes> values, std::optional<std::uint32_t> value_threshold);
[[nodiscard]] Hash keccak_list_root(std::vector<Bytes> values, std::optional<std::uint32_t> value_threshold);

// The pairs sorted stably by key, bytewise (a prefix first), with each key
// once, holding the value of its last occurrence.
[[nodiscard]] rootfold::OrderedMap sorted_unique_pairs(KeyValuePairs pairs);

// Each value paired, in list order, with the Compact<u32> encoding of its
// position.
[[nodiscard]] KeyValuePairs index_key_pairs(std::vector<Bytes> values);

// The root of `pairs` under hasher H; the named entries above are its
// instances.
template <rootfold::TrieHasher H>
Hash pairs_root(KeyValuePairs pairs, std::optional<std::uint32_t> value_threshold) {
  rootfold::OrderedMap map = sorted_unique_pairs(std::move(pairs));
  const rootfold::KeyNibbles keys = rootfold::expand_key_nibbles(map);
  const std::vector<rootfold::RootEntry> entries = rootfold::collect_root_entries(std::move(map), keys);
  RootStream<H> stream;
  rootfold::fold_trie<H>(entries, 0, stream, value_threshold);
  // Even a root node shorter than 32 bytes is hashed.
  return H::hash(stream.bytes());
}

}  // namespace kp_trie
