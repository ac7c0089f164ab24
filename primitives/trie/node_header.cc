/*
 * Reads and writes the head of a trie node, its kind and nibble count, and supplies the
 * bounds-checked reads that decoding rests on. Decoding picks the kind from the top bits of the
 * first byte, then sums the count from the bits left over and any continuation bytes. Encoding
 * splits a count the opposite way in head_size_parts, so the prefix widths of one side and the
 * masks of the other must agree.
 */
#include "primitives/trie/node_header.h"

#include <cstring>

namespace kp_trie {

namespace {

// The plain kinds use the top two bits, the hashed leaf three (001) and the hashed branch four
// (0001), which leaves 6, 5 or 4 bits for the count.
constexpr std::uint8_t kLeafPrefix = 0x40;
constexpr std::uint8_t kBranchWithoutValuePrefix = 0x80;
constexpr std::uint8_t kBranchWithValuePrefix = 0xC0;
constexpr std::uint8_t kValueHashLeafPrefix = 0x20;
constexpr std::uint8_t kValueHashBranchPrefix = 0x10;

// The continuation bytes of a remainder: bytes 255 while at least 256 is
// left, then the rest minus one.
void write_continuation(tarno::Output& out, std::uint64_t remainder) {
  // Zero means that the count fitted the first byte. Going on would write 0 - 1 as 255, which a
  // reader takes as a sign of more to follow.
  if (remainder == 0) return;
  // The closing byte must not be 255, so a remainder of 255 is the single byte 254, and 256 is 255
  // and then 0.
  while (remainder >= 256) {
    out.push_back(255);
    remainder -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(remainder - 1));
}

}  // namespace

kex::Result<void, tarno::Error> NodeInput::read(std::span<std::uint8_t> into) {
  // A short input fails before anything is copied or the position moves.
  if (remaining_len() < into.size()) return kex::Err(tarno::Error(kOutOfData));
  if (!into.empty()) std::memcpy(into.data(), bytes_.data() + position_, into.size());
  position_ += into.size();
  return {};
}

tarno::DecodeResult<std::uint8_t> read_node_byte(NodeInput& input) {
  std::uint8_t byte = 0;
  auto r = input.read(std::span(&byte, 1));
  if (!r) return kex::Err(std::move(r).error());
  return byte;
}

tarno::DecodeResult<std::span<const std::uint8_t>> read_node_bytes(NodeInput& input, std::uint64_t n) {
  // Compared in 64 bits before the casts, so an oversized length is refused and not truncated. The
  // result is a view, usable only while the decoded bytes exist.
  if (input.remaining_len() < n) return kex::Err(tarno::Error(kOutOfData));
  auto out = input.bytes_.subspan(input.position_, static_cast<std::size_t>(n));
  input.position_ += static_cast<std::size_t>(n);
  return out;
}

tarno::DecodeResult<std::uint64_t> read_head_size(std::uint8_t first_byte, std::uint8_t largest,
                                                  NodeInput& input) {
  const std::uint64_t field = first_byte & largest;
  // A full field means that more bytes follow, up to the first that is not 255. With `largest` 63,
  // 7F 00 is 63, 7F 01 is 64 and 7F FF 00 is 63 + 255 + 0 = 318.
  if (field < largest) return field;
  std::uint64_t count = field;
  while (true) {
    auto byte = read_node_byte(input);
    if (!byte) return kex::Err(std::move(byte).error());
    count += *byte;
    if (*byte != 255) return count;
  }
}

tarno::DecodeResult<NodeHead> NodeHead::decode(NodeInput& input) {
  auto first = read_node_byte(input);
  if (!first) return kex::Err(std::move(first).error());
  const std::uint8_t b = *first;
  // Tested first, since a zero byte matches none of the prefixes and would be refused below.
  if (b == 0) return NodeHead::empty();
  NodeHead head;
  std::uint8_t largest = 0x3F;
  switch (b >> 6) {
    case 1:
      head = leaf(0);
      break;
    case 2:
      head = branch(0, false);
      break;
    case 3:
      head = branch(0, true);
      break;
    default:
      // Each hashed kind narrows the mask to the bits below its longer prefix; otherwise a prefix
      // bit would be counted as nibbles.
      if ((b >> 5) == 1) {
        head = value_hash_leaf(0);
        largest = 0x1F;
      } else if ((b >> 4) == 1) {
        head = value_hash_branch(0);
        largest = 0x0F;
      } else {
        return kex::Err(tarno::Error("Unallowed encoding"));
      }
  }
  auto count = read_head_size(b, largest, input);
  if (!count) return kex::Err(std::move(count).error());
  head.nibble_count = *count;
  return head;
}

HeadSizeParts head_size_parts(std::uint64_t count, std::uint8_t prefix, unsigned prefix_width) {
  const std::uint8_t largest = static_cast<std::uint8_t>(255u >> prefix_width);
  // A field of all ones is kept to announce continuation, so 62 is the largest count beside a
  // two-bit prefix. A count of 63 gives the full field and a remainder of 63 - 62 = 1, written as
  // the byte 00.
  if (count <= static_cast<std::uint64_t>(largest) - 1) return {static_cast<std::uint8_t>(prefix | count), 0};
  return {static_cast<std::uint8_t>(prefix | largest), count - (largest - 1)};
}

void write_head_size(std::uint64_t count, std::uint8_t prefix, unsigned prefix_width, tarno::Output& out) {
  const HeadSizeParts parts = head_size_parts(count, prefix, prefix_width);
  out.push_back(parts.first_byte);
  write_continuation(out, parts.remainder);
}

void NodeHead::encode(tarno::Output& out) const {
  // The widths 2, 3 and 4 correspond to the masks 3F, 1F and 0F in decode.
  switch (kind) {
    case NodeKind::Empty:
      out.push_back(0);
      return;
    case NodeKind::Leaf:
      write_head_size(nibble_count, kLeafPrefix, 2, out);
      return;
    case NodeKind::Branch:
      write_head_size(nibble_count, has_value ? kBranchWithValuePrefix : kBranchWithoutValuePrefix, 2, out);
      return;
    case NodeKind::ValueHashLeaf:
      write_head_size(nibble_count, kValueHashLeafPrefix, 3, out);
      return;
    case NodeKind::ValueHashBranch:
      write_head_size(nibble_count, kValueHashBranchPrefix, 4, out);
      return;
  }
}

void extend_with_head(tarno::Output& out, std::uint8_t first_byte, std::uint64_t remainder,
                      std::span<const std::uint8_t> partial_nibbles) {
  out.push_back(first_byte);
  write_continuation(out, remainder);
  std::size_t i = 0;
  // Each element is one nibble and must be below 16, as the low one of a pair is not masked.
  // Nibbles 1, 2, 3 become 01 23: writing the first alone leaves an even number for the pairs.
  if (partial_nibbles.size() % 2 == 1) out.push_back(partial_nibbles[i++]);
  for (; i < partial_nibbles.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(partial_nibbles[i] << 4 | partial_nibbles[i + 1]));
}

}  // namespace kp_trie
