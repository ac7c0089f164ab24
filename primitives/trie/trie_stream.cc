/*
 * Appends the encoded parts of one trie node to a caller's buffer. A leaf is head, packed partial
 * key, then value; a branch puts a two-byte child bitmap between key and value, and its children
 * are appended afterwards by the caller. Both writers reserve an upper bound for the whole node
 * first, then pick the head kind from the form of the value, so head and value must come from the
 * same `StreamValue`.
 */
#include "primitives/trie/trie_stream.h"

#include "primitives/trie/node_header.h"

namespace kp_trie {

namespace {

struct HeadForm {
  std::uint8_t prefix;
  unsigned prefix_width;
};

// The prefix takes the top `prefix_width` bits and the nibble count starts in the bits left over:
// a leaf has six, so 3 nibbles give 0x40 | 3 = 0x43.
constexpr HeadForm form_of(StreamHead kind) {
  switch (kind) {
    case StreamHead::Leaf:
      return {0x40, 2};
    case StreamHead::BranchWithoutValue:
      return {0x80, 2};
    case StreamHead::BranchWithValue:
      return {0xC0, 2};
    case StreamHead::ValueHashLeaf:
      return {0x20, 3};
    case StreamHead::ValueHashBranch:
      return {0x10, 4};
  }
  return {0, 0};
}

bool is_hashed(const StreamValue& value) { return std::holds_alternative<StreamValue::Hashed>(value.form); }

// Room for a value with its longest length prefix.
std::size_t value_room(const StreamValue& value) {
  if (is_hashed(value)) return kHashLength;
  return 5 + std::get<StreamValue::Inline>(value.form).bytes.size();
}

// Room for a head, its continuation bytes (one per 255 nibbles) and the key.
std::size_t head_room(std::span<const std::uint8_t> partial) {
  return 2 + partial.size() / 255 + (partial.size() + 1) / 2;
}

// A hash needs no length in front because it is always 32 bytes and the head kind already
// announces it.
void append_value(tarno::Output& out, const StreamValue& value) {
  if (const auto* hashed = std::get_if<StreamValue::Hashed>(&value.form)) {
    out.insert(out.end(), hashed->hash.begin(), hashed->hash.end());
    return;
  }
  tarno::encode_bytes(out, std::get<StreamValue::Inline>(value.form).bytes);
}

}  // namespace

namespace internal {

void append_head_bytes(tarno::Output& out, StreamHead kind, std::span<const std::uint8_t> partial) {
  const HeadForm form = form_of(kind);
  const HeadSizeParts parts = head_size_parts(partial.size(), form.prefix, form.prefix_width);
  extend_with_head(out, parts.first_byte, parts.remainder, partial);
}

void append_leaf(tarno::Output& out, std::span<const std::uint8_t> partial, const StreamValue& value) {
  out.reserve(out.size() + head_room(partial) + value_room(value));
  append_head_bytes(out, is_hashed(value) ? StreamHead::ValueHashLeaf : StreamHead::Leaf, partial);
  append_value(out, value);
}

void begin_branch(tarno::Output& out, std::span<const std::uint8_t> partial,
                  const std::optional<StreamValue>& value, const std::array<bool, 16>& flags) {
  // Each child adds at most a length byte and 32 bytes, inline or by hash.
  std::size_t room = head_room(partial) + 2 + (value ? value_room(*value) : 0);
  for (bool flag : flags) room += flag ? 1 + kHashLength : 0;
  out.reserve(out.size() + room);
  StreamHead kind = StreamHead::BranchWithoutValue;
  if (value) kind = is_hashed(*value) ? StreamHead::ValueHashBranch : StreamHead::BranchWithValue;
  append_head_bytes(out, kind, partial);
  std::uint16_t bitmap = 0;
  // Bit i stands for child i, and the low byte is written first: children 3 and 5 give 0x0028,
  // stored as 28 00.
  for (std::size_t i = 0; i < 16; ++i)
    if (flags[i]) bitmap = static_cast<std::uint16_t>(bitmap | 1u << i);
  out.push_back(static_cast<std::uint8_t>(bitmap));
  out.push_back(static_cast<std::uint8_t>(bitmap >> 8));
  if (value) append_value(out, *value);
}

}  // namespace internal

}  // namespace kp_trie
