/*
 * Turns sorted keys into nibble slices for the fold and answers the two range questions it asks at
 * a branch. All entries borrow from one nibble buffer, which must stay alive and unmoved while
 * they are in use. The range helpers rely on sorted order instead of visiting every entry.
 */
#include "rootfold/root_fold.h"

#include <algorithm>

namespace rootfold {

KeyNibbles expand_key_nibbles(const OrderedMap& map) {
  std::size_t key_bytes = 0;
  for (const auto& entry : map) key_bytes += entry.first.size();
  KeyNibbles keys;
  keys.nibbles.resize(2 * key_bytes);
  keys.offsets.reserve(map.size() + 1);
  keys.offsets.push_back(0);
  // Taken after the resize, since growing the buffer later could leave this pointer dangling. Keys
  // 12 and 12 34 in hex give nibbles 1 2 1 2 3 4 and offsets 0, 2, 6.
  std::uint8_t* out = keys.nibbles.data();
  for (const auto& entry : map) {
    for (std::uint8_t byte : entry.first) {
      *out++ = byte >> 4;
      *out++ = byte & 0x0F;
    }
    keys.offsets.push_back(static_cast<std::size_t>(out - keys.nibbles.data()));
  }
  return keys;
}

std::vector<RootEntry> collect_root_entries(OrderedMap&& map, const KeyNibbles& keys) {
  std::vector<RootEntry> entries;
  entries.reserve(map.size());
  const std::span<const std::uint8_t> all(keys.nibbles);
  for (std::size_t i = 0; i < map.size(); ++i) {
    entries.push_back(RootEntry{all.subspan(keys.offsets[i], keys.offsets[i + 1] - keys.offsets[i]),
                                std::move(map[i].second)});
  }
  // Swapping with an empty map frees its storage at once, where `clear` would keep the capacity.
  OrderedMap().swap(map);
  return entries;
}

namespace internal {

std::size_t shared_nibbles(std::span<const RootEntry> entries, std::size_t cursor) {
  const std::span<const std::uint8_t> first = entries.front().key;
  const std::span<const std::uint8_t> last = entries.back().key;
  const std::size_t limit = std::min(first.size(), last.size());
  std::size_t shared = cursor;
  while (shared < limit && first[shared] == last[shared]) ++shared;
  return shared;
}

std::size_t group_end(std::span<const RootEntry> entries, std::size_t begin, std::size_t end,
                      std::size_t cursor) {
  // The nibbles at `cursor` ascend over [begin, end), so the run ends where
  // they first exceed the group's own.
  const std::uint8_t nibble = entries[begin].key[cursor];
  // The entry at `begin` passes the test itself, so the result lies past `begin` and the caller's
  // loops advance: nibbles 2 2 5 give `begin + 2`.
  auto it = std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                                 entries.begin() + static_cast<std::ptrdiff_t>(end),
                                 [&](const RootEntry& e) { return e.key[cursor] <= nibble; });
  return static_cast<std::size_t>(it - entries.begin());
}

}  // namespace internal

}  // namespace rootfold
