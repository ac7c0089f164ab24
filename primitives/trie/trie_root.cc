/*
 * Turns unordered pairs or a plain list into the sorted map without duplicates that `pairs_root`
 * folds into a hash. List roots first give each value a key made from its position and then take
 * the same path as pair roots. Inputs are taken by value, so keys and values can be moved along
 * instead of copied.
 */
#include "primitives/trie/trie_root.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "codec/tarno.h"

namespace kp_trie {

namespace {

// Bytewise, as unsigned numbers, a prefix before its extensions.
int compare_keys(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  // An empty vector's data() may be null, which memcmp must not be given even for a length of 0.
  if (common > 0) {
    if (int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

rootfold::OrderedMap sorted_unique_pairs(KeyValuePairs pairs) {
  // A stable sort by key, done on positions: equal keys stay in input order,
  // so the last of each run is the last occurrence.
  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The position breaks ties, so std::sort, which is not stable by itself, still leaves equal keys
  // in input order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = compare_keys(pairs[a].first, pairs[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  rootfold::OrderedMap map;
  map.reserve(pairs.size());
  for (std::size_t i : order) {
    // Sorting has made equal keys neighbours, so comparing with the last entry is enough.
    if (!map.empty() && map.back().first == pairs[i].first) {
      map.back().second = std::move(pairs[i].second);
      continue;
    }
    map.push_back(std::move(pairs[i]));
  }
  return map;
}

KeyValuePairs index_key_pairs(std::vector<Bytes> values) {
  KeyValuePairs pairs;
  pairs.reserve(values.size());
  // List order is not key order: position 64 becomes 01 01, which sorts before position 1 as 04.
  for (std::size_t i = 0; i < values.size(); ++i)
    pairs.emplace_back(tarno::encode_compact_u32(static_cast<std::uint32_t>(i)), std::move(values[i]));
  return pairs;
}

Hash blake2_pairs_root(KeyValuePairs pairs, std::optional<std::uint32_t> value_threshold) {
  return pairs_root<Blake2TrieHasher>(std::move(pairs), value_threshold);
}

Hash keccak_pairs_root(KeyValuePairs pairs, std::optional<std::uint32_t> value_threshold) {
  return pairs_root<KeccakTrieHasher>(std::move(pairs), value_threshold);
}

Hash blake2_list_root(std::vector<Bytes> values, std::optional<std::uint32_t> value_threshold) {
  return pairs_root<Blake2TrieHasher>(index_key_pairs(std::move(values)), value_threshold);
}

Hash keccak_list_root(std::vector<Bytes> values, std::optional<std::uint32_t> value_threshold) {
  return pairs_root<KeccakTrieHasher>(index_key_pairs(std::move(values)), value_threshold);
}

}  // namespace kp_trie
