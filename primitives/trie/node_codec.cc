/*
 * Turns trie node bytes into ranges, and node parts back into bytes. Decoding reads the head, then
 * passes one shared NodeInput through the partial key, a branch's bitmap, the value and the
 * children; each step starts where the one before stopped, so the call order is the byte order and
 * the first failure ends the decode. TARNO errors are wrapped as Decode on the way out, while
 * BadFormat comes only from the partial key. Encoding appends the same sections in the same order
 * to one output.
 */
#include "primitives/trie/node_codec.h"

#include <cstring>

#include "support/debug.h"
#include "support/panic.h"

namespace kp_trie {

namespace {

using CodecResult = kex::Result<NodeRanges, TrieCodecError>;

TrieCodecError decode_error(tarno::Error e) { return TrieCodecError{TrieCodecError::Decode{std::move(e)}}; }

// Wraps a failed TARNO-level read; yields its value otherwise.
#define KEX_TRIE_READ(expr)                                                                              \
  ({                                                                                                     \
    auto&& kex_trie_read_ = (expr);                                                                      \
    if (!kex_trie_read_.has_value()) return ::kex::Err(decode_error(std::move(kex_trie_read_).error())); \
    std::move(kex_trie_read_).value();                                                                   \
  })

ByteRange range_of(const NodeInput& input, std::span<const std::uint8_t> bytes) {
  // `bytes` must be a view into the input's own bytes, since the pointer difference is taken as
  // its offset.
  const auto start = static_cast<std::uint64_t>(bytes.data() - input.bytes().data());
  return {start, start + bytes.size()};
}

kex::Result<PartialRange, TrieCodecError> read_partial(NodeInput& input, std::uint64_t nibble_count) {
  const bool odd = nibble_count % 2 == 1;
  // Refuse a stray high half before noticing any shortage further on.
  if (odd && input.remaining_len() > 0 && input.peek() >= 0x10)
    return kex::Err(TrieCodecError{TrieCodecError::BadFormat{}});
  // Halving before adding the odd byte cannot wrap, even for the largest 64-bit count. Three
  // nibbles give 1 + 1 = 2 bytes.
  const std::uint64_t byte_count = nibble_count / 2 + (odd ? 1 : 0);
  // Taken before the read, which moves the position. The end is computed only once the read has
  // shown that byte_count bytes are there.
  const std::size_t start = input.position();
  auto bytes = KEX_TRIE_READ(read_node_bytes(input, byte_count));
  (void)bytes;
  return PartialRange{{start, start + byte_count}, odd};
}

kex::Result<ValueRange, TrieCodecError> read_inline_value(NodeInput& input) {
  const std::uint32_t length = KEX_TRIE_READ(tarno::decode_compact_u32(input));
  auto bytes = KEX_TRIE_READ(read_node_bytes(input, length));
  return ValueRange{ValueRange::Kind::Inline, range_of(input, bytes)};
}

// A hash has no length in front of it; read as an inline value, its first byte would be taken for
// one.
kex::Result<ValueRange, TrieCodecError> read_hashed_value(NodeInput& input) {
  auto bytes = KEX_TRIE_READ(read_node_bytes(input, kHashLength));
  return ValueRange{ValueRange::Kind::Hashed, range_of(input, bytes)};
}

// The length is the only mark of a child's kind: 32 makes it a hash, while 0, 31 or 33 make it
// inline. An inline child is not decoded here, so its own errors show up only when its range is
// decoded in turn.
kex::Result<ChildRange, TrieCodecError> read_child(NodeInput& input) {
  const std::uint32_t length = KEX_TRIE_READ(tarno::decode_compact_u32(input));
  auto bytes = KEX_TRIE_READ(read_node_bytes(input, length));
  const auto kind = length == kHashLength ? ChildRange::Kind::Hash : ChildRange::Kind::Inline;
  return ChildRange{kind, range_of(input, bytes)};
}

CodecResult decode_leaf(NodeInput& input, const NodeHead& head) {
  NodeRanges::Leaf leaf;
  leaf.partial = KEX_TRY(read_partial(input, head.nibble_count));
  leaf.value = head.kind == NodeKind::ValueHashLeaf ? KEX_TRY(read_hashed_value(input))
                                                    : KEX_TRY(read_inline_value(input));
  return NodeRanges{leaf};
}

CodecResult decode_branch(NodeInput& input, const NodeHead& head) {
  NodeRanges::Branch branch;
  branch.partial = KEX_TRY(read_partial(input, head.nibble_count));
  // The bitmap is checked before the value is read, so a zero bitmap is reported even when the
  // value is cut short too.
  auto bitmap_bytes = KEX_TRIE_READ(read_node_bytes(input, 2));
  const Bitmap bitmap = KEX_TRIE_READ(Bitmap::read_from(bitmap_bytes.first<2>()));
  // The kind alone settles a hashed value; has_value is asked only for the other branch heads.
  if (head.kind == NodeKind::ValueHashBranch) {
    branch.value = KEX_TRY(read_hashed_value(input));
  } else if (head.has_value) {
    branch.value = KEX_TRY(read_inline_value(input));
  }
  // Children carry no index of their own. Bitmap bytes 02 80 set bits 1 and 15, so the first child
  // read goes to slot 1 and the next to slot 15.
  for (std::size_t i = 0; i < 16; ++i) {
    if (bitmap.has_child(i)) branch.children[i] = KEX_TRY(read_child(input));
  }
  return NodeRanges{branch};
}

// The bytes must number half the nibble count, rounded up, because the head announces only the
// count and decoding derives the byte length from it. F1 23 with three nibbles is written as 01
// 23; with the F left in, decoding would answer BadFormat.
void write_partial(tarno::Output& out, PartialKey partial) {
  std::span<const std::uint8_t> bytes = partial.bytes;
  if (partial.nibble_count % 2 == 1 && !bytes.empty()) {
    out.push_back(bytes[0] & 0x0F);
    bytes = bytes.subspan(1);
  }
  tarno::encode_raw(out, bytes);
}

void write_value(tarno::Output& out, ValueView value) {
  if (value.kind == ValueView::Kind::Hashed) {
    tarno::encode_raw(out, value.bytes);
    return;
  }
  tarno::encode_bytes(out, value.bytes);
}

}  // namespace

ChildRef ChildRef::inline_node(std::span<const std::uint8_t> encoding) {
  if (encoding.size() > kHashLength) kex::panic("inline child reference longer than 32 bytes");
  ChildRef ref;
  ref.kind = Kind::Inline;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!encoding.empty()) std::memcpy(ref.buffer.data(), encoding.data(), encoding.size());
  ref.length = static_cast<std::uint8_t>(encoding.size());
  return ref;
}

std::string TrieCodecError::display() const {
  if (std::holds_alternative<BadFormat>(kind)) return "Bad format";
  return std::get<Decode>(kind).error.display();
}

std::string TrieCodecError::debug() const {
  if (std::holds_alternative<BadFormat>(kind)) return "BadFormat";
  return kex::debug_tuple("Decode", {std::get<Decode>(kind).error.debug()});
}

tarno::DecodeResult<Bitmap> Bitmap::read_from(std::span<const std::uint8_t, 2> bytes) {
  // The bytes are promoted to int before the shift, so no bit is lost: 00 80 gives 0x8000, a
  // single child at nibble 15.
  const auto bits = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  if (bits == 0) return kex::Err(tarno::Error("Bitmap without a child."));
  return Bitmap{bits};
}

kex::Result<NodeRanges, TrieCodecError> TrieNodeCodec::decode_ranges(std::span<const std::uint8_t> bytes) {
  NodeInput input(bytes);
  // The input starts at the first byte of `bytes`, so the ranges found by the later steps index
  // `bytes` directly.
  const NodeHead head = KEX_TRIE_READ(NodeHead::decode(input));
  switch (head.kind) {
    case NodeKind::Empty:
      return NodeRanges{NodeRanges::Empty{}};
    case NodeKind::Leaf:
    case NodeKind::ValueHashLeaf:
      return decode_leaf(input, head);
    case NodeKind::Branch:
    case NodeKind::ValueHashBranch:
      return decode_branch(input, head);
  }
  // Each case above returns, so only a kind without a case gets here.
  kex::panic("unknown node kind");
}

tarno::Output TrieNodeCodec::encode_leaf(PartialKey partial, ValueView value) {
  tarno::Output out;
  out.reserve(partial.nibble_count / 2 + 4);
  const NodeHead head = value.kind == ValueView::Kind::Hashed
                            ? NodeHead::value_hash_leaf(partial.nibble_count)
                            : NodeHead::leaf(partial.nibble_count);
  head.encode(out);
  write_partial(out, partial);
  write_value(out, value);
  return out;
}

tarno::Output TrieNodeCodec::encode_branch(PartialKey partial,
                                           const std::array<std::optional<ChildRef>, 16>& children,
                                           std::optional<ValueView> value) {
  tarno::Output out;
  out.reserve(partial.nibble_count / 2 + 4);
  NodeHead head = NodeHead::branch(partial.nibble_count, value.has_value());
  if (value && value->kind == ValueView::Kind::Hashed)
    head = NodeHead::value_hash_branch(partial.nibble_count);
  head.encode(out);
  write_partial(out, partial);
  // Kept as an index because later appends may move the buffer. The two zeros hold the place until
  // the loop has seen which children exist.
  const std::size_t bitmap_at = out.size();
  out.push_back(0);
  out.push_back(0);
  if (value) write_value(out, *value);
  std::uint16_t bitmap = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (!children[i]) continue;
    bitmap = static_cast<std::uint16_t>(bitmap | 1u << i);
    tarno::encode_bytes(out, children[i]->bytes());
  }
  // Low byte first: children 3 and 5 give 0x0008 | 0x0020 = 0x0028, stored as 28 00.
  out[bitmap_at] = static_cast<std::uint8_t>(bitmap);
  out[bitmap_at + 1] = static_cast<std::uint8_t>(bitmap >> 8);
  return out;
}

}  // namespace kp_trie
