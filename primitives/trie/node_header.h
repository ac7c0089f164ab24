// Node heads: the first byte of every encoded trie node, giving the node's
// kind and the nibble count of its partial key, with continuation bytes when
// the count does not fit; and the packed partial key that follows. Reading
// goes through `NodeInput`, whose shortage text is "out of data".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "codec/tarno.h"
#include "support/result.h"

namespace kp_trie {

class NodeInput;

enum class NodeKind : std::uint8_t {
  Empty,            // the single byte 0x00
  Leaf,             // leaf, value inline
  Branch,           // branch, value inline or none (`has_value`)
  ValueHashLeaf,    // leaf, value as its hash
  ValueHashBranch,  // branch, value as its hash
};

struct NodeHead {
  NodeKind kind = NodeKind::Empty;
  bool has_value = false;          // Branch only
  std::uint64_t nibble_count = 0;  // 0 for Empty

  static NodeHead empty() { return {}; }
  static NodeHead leaf(std::uint64_t n) { return {NodeKind::Leaf, true, n}; }
  static NodeHead branch(std::uint64_t n, bool has_value) { return {NodeKind::Branch, has_value, n}; }
  static NodeHead value_hash_leaf(std::uint64_t n) { return {NodeKind::ValueHashLeaf, true, n}; }
  static NodeHead value_hash_branch(std::uint64_t n) { return {NodeKind::ValueHashBranch, true, n}; }

  // Reads one head: the first byte and its continuation bytes, nothing more.
  // Fails with "Unallowed encoding" for a first byte 0x01 to 0x0F and with
  // "out of data" when the input ends inside the head.
  [[nodiscard]] static tarno::DecodeResult<NodeHead> decode(NodeInput& input);
  // Appends the first byte and continuation bytes. Never fails.
  void encode(tarno::Output& out) const;

  bool operator==(const NodeHead&) const = default;
};

// The node codec's input: the node's bytes and a read position from 0. A
// failed read leaves the position where it was; bytes after the node are
// never read.
class NodeInput {
 public:
  explicit NodeInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The TARNO input contract: exactly into.size() bytes, or "out of data".
  kex::Result<void, tarno::Error> read(std::span<std::uint8_t> into);
  std::size_t remaining_len() const { return bytes_.size() - position_; }

  std::size_t position() const { return position_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The byte at the position without consuming it; the caller has checked
  // that one remains.
  std::uint8_t peek() const { return bytes_[position_]; }

 private:
  friend tarno::DecodeResult<std::span<const std::uint8_t>> read_node_bytes(NodeInput& input,
                                                                            std::uint64_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

inline constexpr const char* kOutOfData = "out of data";

// The byte at the position, or "out of data".
[[nodiscard]] tarno::DecodeResult<std::uint8_t> read_node_byte(NodeInput& input);
// The next n bytes, borrowed from the input, or "out of data" when fewer remain.
[[nodiscard]] tarno::DecodeResult<std::span<const std::uint8_t>> read_node_bytes(NodeInput& input,
                                                                                 std::uint64_t n);

// The count of a head whose field is `first_byte & largest` (largest being 63,
// 31 or 15), reading continuation bytes when the field is full.
[[nodiscard]] tarno::DecodeResult<std::uint64_t> read_head_size(std::uint8_t first_byte, std::uint8_t largest,
                                                                NodeInput& input);

// The first byte for `count` under a kind prefix of `prefix_width` bits, and
// the remainder still to write as continuation bytes (0 when none).
struct HeadSizeParts {
  std::uint8_t first_byte;
  std::uint64_t remainder;
};
[[nodiscard]] HeadSizeParts head_size_parts(std::uint64_t count, std::uint8_t prefix, unsigned prefix_width);

// Appends the first byte and the continuation bytes of `head_size_parts`.
void write_head_size(std::uint64_t count, std::uint8_t prefix, unsigned prefix_width, tarno::Output& out);

// Appends a head and its partial key given as nibbles (0 to 15, one per byte):
// the first byte, the remainder's continuation bytes, then the nibbles packed,
// a lone first nibble in its own byte when their number is odd.
void extend_with_head(tarno::Output& out, std::uint8_t first_byte, std::uint64_t remainder,
                      std::span<const std::uint8_t> partial_nibbles);

}  // namespace kp_trie
