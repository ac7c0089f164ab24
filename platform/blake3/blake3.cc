#include "platform/blake3/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/blake3/internal/compress.h"
#include "support/panic.h"

namespace kex::blake3 {
namespace {

using internal::ChainingValue;
using internal::kChunkEnd;
using internal::kChunkStart;
using internal::kIv;
using internal::kParent;
using internal::kRoot;

constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// The most whole chunks hashed in one batch; their chaining values live on the
// stack frame, 32 bytes each.
constexpr std::size_t kMaxBatchChunks = 64;

// A node whose last compression has not been run yet: either its chaining
// value is wanted (an inner node) or, with the root flag, its output bytes.
struct Output {
  ChainingValue input_cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  ChainingValue chaining_value() const {
    ChainingValue cv = input_cv;
    internal::compress_in_place(cv, block.data(), block_len, counter, flags);
    return cv;
  }

  // The root's output stream: block t of it is the root compressed with
  // output counter t.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::array<std::uint8_t, 64> words;
    for (std::uint64_t t = 0; !out.empty(); ++t) {
      internal::compress_xof(input_cv, block.data(), block_len, t, flags | kRoot, words.data());
      std::size_t take = std::min(out.size(), words.size());
      std::memcpy(out.data(), words.data(), take);
      out = out.subspan(take);
    }
  }
};

void store_cv(std::uint8_t* out, const ChainingValue& cv) {
  for (std::size_t i = 0; i < 8; ++i) internal::store_le32(out + 4 * i, cv[i]);
}

ChainingValue load_cv(const std::uint8_t* in) {
  ChainingValue cv;
  for (std::size_t i = 0; i < 8; ++i) cv[i] = internal::load_le32(in + 4 * i);
  return cv;
}

Output parent_output(const ChainingValue& left, const ChainingValue& right) {
  Output output{kIv, {}, kBlockLen, 0, kParent};
  store_cv(output.block.data(), left);
  store_cv(output.block.data() + 32, right);
  return output;
}

// The chunk's last block, still to be compressed with the end flag (and the
// start flag when it is the chunk's only block).
Output chunk_output(const ChainingValue& cv, const std::array<std::uint8_t, kBlockLen>& block,
                    std::uint8_t block_len, std::uint8_t blocks_compressed, std::uint64_t counter) {
  std::uint8_t flags = blocks_compressed == 0 ? kChunkStart | kChunkEnd : kChunkEnd;
  return Output{cv, block, block_len, counter, flags};
}

}  // namespace

Hasher::Hasher() : Hasher(internal::best_backend()) {}

Hasher::Hasher(const internal::Backend& backend) : backend_(&backend) {
  if (!internal::is_supported(backend)) {
    kex::panic(std::string("blake3: backend not supported by this CPU: ") + backend.name);
  }
  chunk_.cv = kIv;
}

void Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // More input follows, so a full chunk is not the last one.
    if (chunk_.len() == kChunkLen) finish_chunk();
    if (chunk_.len() == 0 && input.size() > kChunkLen) {
      // Whole chunks with at least one byte after them skip the chunk buffer.
      std::size_t chunks = std::min((input.size() - 1) / kChunkLen, kMaxBatchChunks);
      hash_chunks(input.first(chunks * kChunkLen), chunks);
      input = input.subspan(chunks * kChunkLen);
      continue;
    }
    std::size_t take = std::min(kChunkLen - chunk_.len(), input.size());
    update_chunk(input.first(take));
    input = input.subspan(take);
  }
}

void Hasher::update_chunk(std::span<const std::uint8_t> input) {
  auto start_flag = [this] { return chunk_.blocks_compressed == 0 ? kChunkStart : std::uint8_t{0}; };
  while (!input.empty()) {
    if (chunk_.block_len == kBlockLen) {
      internal::compress_in_place(chunk_.cv, chunk_.block.data(), kBlockLen, chunk_counter_, start_flag());
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      chunk_.block.fill(0);
    }
    if (chunk_.block_len == 0) {
      while (input.size() > kBlockLen) {
        internal::compress_in_place(chunk_.cv, input.data(), kBlockLen, chunk_counter_, start_flag());
        ++chunk_.blocks_compressed;
        input = input.subspan(kBlockLen);
      }
    }
    std::size_t take = std::min(kBlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

void Hasher::finish_chunk() {
  Output output =
      chunk_output(chunk_.cv, chunk_.block, chunk_.block_len, chunk_.blocks_compressed, chunk_counter_);
  push_subtree(output.chaining_value(), 0);
  chunk_ = ChunkState{};
  chunk_.cv = kIv;
}

void Hasher::hash_chunks(std::span<const std::uint8_t> input, std::size_t chunks) {
  // The chunks split into the complete subtrees they form from the current
  // counter on: at most 6 growing ones up to a multiple of 64, then at most 7
  // shrinking ones.
  struct Subtree {
    std::size_t first;
    std::size_t len;
    unsigned level;
  };
  std::array<Subtree, 16> subtrees;
  std::size_t subtree_count = 0;
  for (std::size_t first = 0; first < chunks;) {
    std::size_t len = std::bit_floor(chunks - first);
    while (((chunk_counter_ + first) & (len - 1)) != 0) len >>= 1;
    subtrees[subtree_count++] = {first, len, 0};
    first += len;
  }

  std::array<const std::uint8_t*, kMaxBatchChunks> inputs{};
  std::array<std::uint8_t, kMaxBatchChunks * 32> cvs;
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input.data() + i * kChunkLen;
  backend_->hash_many(inputs.data(), chunks, kBlocksPerChunk, kIv, chunk_counter_, true, 0, kChunkStart,
                      kChunkEnd, cvs.data());
  // One wide call per tree level for the parents of every subtree. A parent's
  // block is two adjacent chaining values, already side by side in `cvs`.
  std::array<std::uint8_t, kMaxBatchChunks / 2 * 32> parents;
  for (;;) {
    std::size_t pairs = 0;
    for (const Subtree& subtree : std::span(subtrees).first(subtree_count)) {
      for (std::size_t j = 0; j < subtree.len / 2; ++j) {
        inputs[pairs++] = cvs.data() + (subtree.first + 2 * j) * 32;
      }
    }
    if (pairs == 0) break;
    backend_->hash_many(inputs.data(), pairs, 1, kIv, 0, false, kParent, 0, 0, parents.data());
    const std::uint8_t* next = parents.data();
    for (Subtree& subtree : std::span(subtrees).first(subtree_count)) {
      if (subtree.len < 2) continue;
      subtree.len /= 2;
      ++subtree.level;
      std::memcpy(cvs.data() + subtree.first * 32, next, subtree.len * 32);
      next += subtree.len * 32;
    }
  }
  for (const Subtree& subtree : std::span(subtrees).first(subtree_count)) {
    push_subtree(load_cv(cvs.data() + subtree.first * 32), subtree.level);
  }
}

void Hasher::push_subtree(const ChainingValue& cv, unsigned level) {
  // The subtree completes every stacked subtree whose bit a carry clears
  // when 2^level is added to the chunk count.
  ChainingValue merged = cv;
  for (std::uint64_t total = chunk_counter_ >> level; (total & 1) != 0; total >>= 1) {
    merged = parent_output(cv_stack_[--cv_stack_len_], merged).chaining_value();
  }
  cv_stack_[cv_stack_len_++] = merged;
  chunk_counter_ += std::uint64_t{1} << level;
}

std::array<std::uint8_t, kOutLen> Hasher::finalize() const {
  std::array<std::uint8_t, kOutLen> out;
  finalize_xof(out);
  return out;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  Output output =
      chunk_output(chunk_.cv, chunk_.block, chunk_.block_len, chunk_.blocks_compressed, chunk_counter_);
  // Fold the stack from the top: each stacked subtree is the left sibling of
  // everything after it. The last node folded is the root.
  for (std::size_t i = cv_stack_len_; i-- > 0;) output = parent_output(cv_stack_[i], output.chaining_value());
  output.root_bytes(out);
}

std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> input) {
  Hasher hasher;
  hasher.update(input);
  return hasher.finalize();
}

}  // namespace kex::blake3
