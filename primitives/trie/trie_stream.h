// The root stream: the byte sink one node of a root computation is written
// into. The root fold (rootfold/root_fold.h) creates one stream per node,
// writes the node's head, partial key, bitmap and value, and embeds each
// finished child stream into its parent: inline when shorter than 32 bytes,
// by its hash otherwise. The bytes are those the node codec writes for the
// same parts. `H` hashes the child encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/tarno.h"
#include "primitives/trie/layout.h"
#include "rootfold/root_fold.h"

namespace kp_trie {

using rootfold::StreamValue;

// The head kinds the stream writes.
enum class StreamHead : std::uint8_t {
  Leaf,
  BranchWithoutValue,
  BranchWithValue,
  ValueHashLeaf,
  ValueHashBranch
};

namespace internal {
void append_leaf(tarno::Output& out, std::span<const std::uint8_t> partial, const StreamValue& value);
void begin_branch(tarno::Output& out, std::span<const std::uint8_t> partial,
                  const std::optional<StreamValue>& value, const std::array<bool, 16>& flags);
void append_head_bytes(tarno::Output& out, StreamHead kind, std::span<const std::uint8_t> partial);
}  // namespace internal

template <rootfold::TrieHasher H>
class RootStream {
 public:
  RootStream() = default;
  RootStream(RootStream&&) noexcept = default;
  RootStream& operator=(RootStream&&) noexcept = default;
  RootStream(const RootStream&) = delete;
  RootStream& operator=(const RootStream&) = delete;

  // Appends the head of `kind` for the partial key given as nibbles, then the
  // partial key packed, a lone first nibble in its own byte when odd.
  static void head_bytes(tarno::Output& out, StreamHead kind, std::span<const std::uint8_t> partial) {
    internal::append_head_bytes(out, kind, partial);
  }

  // The empty node, 00.
  void append_empty() { bytes_.push_back(0); }
  // A leaf: `partial` as nibbles, the value inline with its length or as its
  // 32-byte hash.
  void append_leaf(std::span<const std::uint8_t> partial, const StreamValue& value) {
    internal::append_leaf(bytes_, partial, value);
  }
  // A branch's head, partial key, bitmap and value; the children follow
  // through `append_child`, one per set flag, in nibble order.
  void begin_branch(std::span<const std::uint8_t> partial, const std::optional<StreamValue>& value,
                    const std::array<bool, 16>& flags) {
    internal::begin_branch(bytes_, partial, value, flags);
  }
  // Embeds a finished child: by hash when it is 32 bytes or longer, so an
  // inline child is at most 31 bytes; the child's bytes are released.
  void append_child(RootStream&& child) {
    if (child.bytes_.size() >= kHashLength) {
      bytes_.push_back(0x80);
      const Hash hash = H::hash(child.bytes_);
      bytes_.insert(bytes_.end(), hash.begin(), hash.end());
    } else {
      tarno::encode_bytes(bytes_, child.bytes_);
    }
    tarno::Output().swap(child.bytes_);
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  tarno::Output bytes_;
};

}  // namespace kp_trie
