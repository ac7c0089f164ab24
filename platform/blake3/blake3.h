// BLAKE3 in its plain hash mode: a streaming Hasher and a one-shot hash().
//
// Feed a Hasher any number of update() calls, then read the digest with
// finalize() (32 bytes) or finalize_xof() (any length; the first 32 bytes
// equal finalize()). Finalizing does not change the Hasher, so more input may
// follow and be finalized again. Large inputs are hashed several chunks at a
// time with SSE4.1 or AVX2 when the CPU has them; every path gives the same
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kex::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

namespace internal {
struct Backend;
}

class Hasher {
 public:
  // Uses the fastest compression code the running CPU supports.
  Hasher();
  // Uses the given compression code (tests compare the paths with it); panics
  // if the running CPU cannot execute it.
  explicit Hasher(const internal::Backend& backend);

  // Appends `input` to the message; any split of a message into updates gives
  // the same hash.
  void update(std::span<const std::uint8_t> input);

  // The 32-byte hash of everything updated so far.
  [[nodiscard]] std::array<std::uint8_t, kOutLen> finalize() const;
  // Fills all of `out` with the extended output of the message so far.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  // The chunk being filled: its running chaining value and the block not yet
  // compressed. A full block stays buffered until more input shows it is not
  // the chunk's last.
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint8_t, kBlockLen> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t len() const { return std::size_t{blocks_compressed} * kBlockLen + block_len; }
  };

  // One entry per set bit of chunk_counter_: the roots of the complete
  // subtrees to the left of the current chunk, largest first. 2^54 chunks is
  // the most a 64-bit length holds.
  static constexpr std::size_t kMaxDepth = 54;

  void update_chunk(std::span<const std::uint8_t> input);
  void finish_chunk();
  void hash_chunks(std::span<const std::uint8_t> input, std::size_t chunks);
  void push_subtree(const std::array<std::uint32_t, 8>& cv, unsigned level);

  const internal::Backend* backend_;
  ChunkState chunk_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_;
  std::size_t cv_stack_len_ = 0;
};

// The 32-byte BLAKE3 hash of `input`.
[[nodiscard]] std::array<std::uint8_t, kOutLen> hash(std::span<const std::uint8_t> input);

}  // namespace kex::blake3
