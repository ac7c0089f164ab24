// The compression function in plain C++: the path for single blocks and the
// reference every vector path must match.
#include "platform/blake3/internal/compress.h"

namespace kex::blake3::internal {
namespace {

using State = std::array<std::uint32_t, 16>;

// Unsigned sums wrap modulo 2^32, as the algorithm requires. Each line depends on the one before,
// so they cannot be reordered.
[[gnu::always_inline]] inline void g(State& v, std::size_t a, std::size_t b, std::size_t c, std::size_t d,
                                     std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Mixes the four columns of the 4x4 state, then its four diagonals; `s` says which message word
// goes to which call, two per call, so each of the 16 is used once a round.
[[gnu::always_inline]] inline void round_fn(State& v, const std::array<std::uint32_t, 16>& m,
                                            const std::array<std::uint8_t, 16>& s) {
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The state after the 7 rounds, before the feed-forward.
State compress_rounds(const ChainingValue& cv, const std::uint8_t block[64], std::uint8_t block_len,
                      std::uint64_t counter, std::uint8_t flags) {
  std::array<std::uint32_t, 16> m;
  // Words are read as little-endian on any host, so the hash does not depend on the machine.
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  State v = {cv[0],
             cv[1],
             cv[2],
             cv[3],
             cv[4],
             cv[5],
             cv[6],
             cv[7],
             kIv[0],
             kIv[1],
             kIv[2],
             kIv[3],
             static_cast<std::uint32_t>(counter),
             static_cast<std::uint32_t>(counter >> 32),
             block_len,
             flags};
#pragma GCC unroll 7
  for (std::size_t round = 0; round < 7; ++round) round_fn(v, m, kSchedule[round]);
  return v;
}

}  // namespace

// `cv` is input and output: compress_rounds copies it into its state first, so overwriting it here
// loses nothing that is still needed.
void compress_in_place(ChainingValue& cv, const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  State v = compress_rounds(cv, block, block_len, counter, flags);
  for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The first 32 bytes equal what compress_in_place would leave in `cv`. The other 32 xor in the
// original chaining value, which therefore must still be unchanged at this point.
void compress_xof(const ChainingValue& cv, const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  State v = compress_rounds(cv, block, block_len, counter, flags);
  for (std::size_t i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, v[i] ^ v[i + 8]);
    store_le32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Runs one input after another, each starting again from `key` and chaining its blocks through
// `cv`. With `blocks` 0 the key itself would be written out.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                        const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    ChainingValue cv = key;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      // All blocks of one input share its counter.
      compress_in_place(cv, inputs[i] + b * 64, 64, counter, block_flags);
    }
    for (std::size_t w = 0; w < 8; ++w) store_le32(out + 32 * i + 4 * w, cv[w]);
    // Steps once per input, not per block, in 64 bits, so it carries past 2^32 by itself.
    if (increment_counter) ++counter;
  }
}

}  // namespace kex::blake3::internal
