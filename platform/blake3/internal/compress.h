// The BLAKE3 compression function and the code paths that run it on several
// inputs at once. Only the library and its tests include this.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kex::blake3::internal {

// Domain flags, one bit each, in the last word of the compression state.
inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;

inline constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order for each of the 7 rounds: round 0 takes the words in
// order and each later round applies the message permutation once more.
inline constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t round = 1; round < 7; ++round) {
    for (std::size_t i = 0; i < 16; ++i) schedule[round][i] = schedule[round - 1][permutation[i]];
  }
  return schedule;
}();

inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

using ChainingValue = std::array<std::uint32_t, 8>;

// Compresses one 64-byte block (zero-padded past `block_len`) into `cv`.
void compress_in_place(ChainingValue& cv, const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags);

// The full 16-word output of one compression, as 64 little-endian bytes: the
// extended output of a root node.
void compress_xof(const ChainingValue& cv, const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

// Hashes `count` inputs of `blocks` full blocks each, all keyed by `key`, and
// writes each one's 32-byte chaining value to `out` in order. Input i uses
// counter + i when `increment_counter` is set (chunks), else `counter`
// (parents). Every block gets `flags`, the first also `flags_start`, the last
// also `flags_end`. `out` must not overlap the inputs.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                            const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                            std::uint8_t* out);

void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

// One way of hashing many inputs side by side. Single blocks (the chunk being
// filled, parents above a batch, the root) always use the portable
// compression: a lone block is a chain of dependent steps that vector code
// does not shorten.
struct Backend {
  const char* name;
  HashManyFn hash_many;
};

inline constexpr Backend kPortable = {"portable", hash_many_portable};
inline constexpr Backend kSse41 = {"sse4.1", hash_many_sse41};
inline constexpr Backend kAvx2 = {"avx2", hash_many_avx2};

// Whether the running CPU (and OS) can execute the backend.
bool is_supported(const Backend& backend);
// The widest supported backend.
const Backend& best_backend();

}  // namespace kex::blake3::internal
