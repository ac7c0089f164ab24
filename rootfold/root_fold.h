// The root fold: the encoding of the root node of the base-16 trie that holds a
// set of entries, computed in one pass over the entries in key order without
// building the trie. Each node is written straight into a sink of its own
// (the trie library's `RootStream`), children before their parent finishes.
//
// Order of calls: `expand_key_nibbles` over the sorted, duplicate-free map,
// `collect_root_entries` (which consumes the map), then `fold_trie` with
// cursor 0 and an empty sink. The fold exists once per hasher: the hasher
// hashes values that reach the value threshold.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rootfold {

using Hash = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// Keys strictly ascending bytewise (a prefix before its extensions), each once.
using OrderedMap = std::vector<std::pair<Bytes, Bytes>>;

// The nibbles of all keys one after another, one nibble (0 to 15) per byte,
// high nibble of each key byte first; key i spans [offsets[i], offsets[i+1]).
struct KeyNibbles {
  Bytes nibbles;
  std::vector<std::size_t> offsets;
};

// One entry of the fold: its key as nibbles borrowed from a `KeyNibbles`
// buffer, and its value, owned.
struct RootEntry {
  std::span<const std::uint8_t> key;
  Bytes value;
};

// The value handed to a leaf or a branch: the bytes themselves, or the hash
// of a value that reached the threshold.
struct StreamValue {
  struct Inline {
    std::span<const std::uint8_t> bytes;
  };
  struct Hashed {
    Hash hash;
  };
  std::variant<Inline, Hashed> form;
};

// A trie hasher: a pure function from any byte string to 32 bytes.
template <class H>
concept TrieHasher = requires(std::span<const std::uint8_t> bytes) {
  { H::hash(bytes) } -> std::same_as<Hash>;
};

// The sink one node is written into. `append_child` consumes a finished child
// sink and embeds its reference; a branch is one `begin_branch` followed by
// one `append_child` per set flag, in nibble order.
template <class S>
concept NodeSink =
    std::movable<S> && std::default_initializable<S> &&
    requires(S& s, std::span<const std::uint8_t> partial, const StreamValue& value,
             const std::optional<StreamValue>& branch_value, const std::array<bool, 16>& flags) {
      s.append_empty();
      s.append_leaf(partial, value);
      s.begin_branch(partial, branch_value, flags);
      s.append_child(std::move(s));
    };

// The nibble buffer and offsets of the map's keys, sized in advance.
[[nodiscard]] KeyNibbles expand_key_nibbles(const OrderedMap& map);

// One entry per map entry, in map order, keyed by the slices of `keys` (which
// must outlive the entries); the values are moved out and the map's keys
// released.
[[nodiscard]] std::vector<RootEntry> collect_root_entries(OrderedMap&& map, const KeyNibbles& keys);

// The value as the layout writes it: hashed with H when a threshold is set and
// the value is at least that long, inline otherwise.
template <TrieHasher H>
StreamValue stream_value(std::span<const std::uint8_t> value, std::optional<std::uint32_t> value_threshold) {
  if (value_threshold && value.size() >= *value_threshold) return {StreamValue::Hashed{H::hash(value)}};
  return {StreamValue::Inline{value}};
}

// Writes into `sink` the node holding `entries`, whose keys share their first
// `cursor` nibbles, are strictly ascending and unique. No entries give the
// empty node. The nesting depth of the trie is held on the heap, not the call
// stack, so any depth the input can set completes.
template <TrieHasher H, NodeSink S>
void fold_trie(std::span<const RootEntry> entries, std::size_t cursor, S& sink,
               std::optional<std::uint32_t> value_threshold);

// ---- template insides ----

namespace internal {

// The number of leading nibbles all entries share, at least `cursor`. For
// sorted keys that is the prefix the first shares with the last, so it costs
// the prefix's length, not the number of entries times it.
std::size_t shared_nibbles(std::span<const RootEntry> entries, std::size_t cursor);

// The end of the run of entries from `begin` whose nibble at `cursor` is the
// one of entries[begin]; every entry in [begin, end) has such a nibble.
std::size_t group_end(std::span<const RootEntry> entries, std::size_t begin, std::size_t end,
                      std::size_t cursor);

// A branch whose children are still being folded.
template <class S>
struct OpenBranch {
  S sink;
  std::size_t next;    // first entry not yet folded into a child
  std::size_t end;     // one past the branch's last entry
  std::size_t cursor;  // position of the nibble that selects the child
};

// Writes the leaf of a single entry into a new sink and returns it finished,
// or opens the branch over [begin, end) and returns it for its children.
template <TrieHasher H, class S>
std::variant<S, OpenBranch<S>> open_node(std::span<const RootEntry> entries, std::size_t begin,
                                         std::size_t end, std::size_t cursor,
                                         std::optional<std::uint32_t> value_threshold) {
  const RootEntry& first = entries[begin];
  S sink;
  if (end - begin == 1) {
    sink.append_leaf(first.key.subspan(cursor), stream_value<H>(first.value, value_threshold));
    return std::variant<S, OpenBranch<S>>(std::in_place_index<0>, std::move(sink));
  }
  const std::size_t shared = shared_nibbles(entries.subspan(begin, end - begin), cursor);
  const std::span<const std::uint8_t> partial = first.key.subspan(cursor, shared - cursor);
  cursor = shared;
  std::optional<StreamValue> value;
  std::size_t children_begin = begin;
  // Only the first key can end here: the keys are sorted and unique.
  if (first.key.size() == cursor) {
    value = stream_value<H>(first.value, value_threshold);
    ++children_begin;
  }
  std::array<bool, 16> flags{};
  for (std::size_t i = children_begin; i < end; i = group_end(entries, i, end, cursor)) {
    flags[entries[i].key[cursor]] = true;
  }
  sink.begin_branch(partial, value, flags);
  return OpenBranch<S>{std::move(sink), children_begin, end, cursor};
}

}  // namespace internal

template <TrieHasher H, NodeSink S>
void fold_trie(std::span<const RootEntry> entries, std::size_t cursor, S& sink,
               std::optional<std::uint32_t> value_threshold) {
  if (entries.empty()) {
    sink.append_empty();
    return;
  }
  auto root = internal::open_node<H, S>(entries, 0, entries.size(), cursor, value_threshold);
  if (S* leaf = std::get_if<S>(&root)) {
    sink = std::move(*leaf);
    return;
  }
  std::vector<internal::OpenBranch<S>> open;
  open.push_back(std::get<internal::OpenBranch<S>>(std::move(root)));
  while (true) {
    internal::OpenBranch<S>& top = open.back();
    if (top.next == top.end) {
      S done = std::move(top.sink);
      open.pop_back();
      if (open.empty()) {
        sink = std::move(done);
        return;
      }
      open.back().sink.append_child(std::move(done));
      continue;
    }
    const std::size_t group_begin = top.next;
    top.next = internal::group_end(entries, group_begin, top.end, top.cursor);
    // The child's own nibble is consumed by the branch, hence cursor + 1.
    auto child = internal::open_node<H, S>(entries, group_begin, top.next, top.cursor + 1, value_threshold);
    if (S* leaf = std::get_if<S>(&child)) {
      top.sink.append_child(std::move(*leaf));
      continue;
    }
    open.push_back(std::get<internal::OpenBranch<S>>(std::move(child)));  // invalidates `top`
  }
}

}  // namespace rootfold
