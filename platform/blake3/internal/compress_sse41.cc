// Four inputs at once with SSE4.1: each vector holds one state word of four
// inputs. Compiled with target attributes, not a global flag, so the rest of
// the binary still runs on any x86-64; the dispatcher picks this only when the
// CPU has SSE4.1.
#include "platform/blake3/internal/compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

// The target lets each helper use SSE4.1 intrinsics without a global flag. hash4 has the same
// target because a forced inline into a function without it would not compile.
#define KEX_SSE41 __attribute__((target("sse4.1"), always_inline)) inline

namespace kex::blake3::internal {
namespace {

// Unaligned load: input blocks may start at any address.
KEX_SSE41 __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KEX_SSE41 __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
KEX_SSE41 __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// A byte shuffle does this rotation in one instruction. Index i of the pattern names the source
// byte for place i, so each word's bytes 0 1 2 3 become 2 3 0 1, which swaps its halves.
KEX_SSE41 __m128i rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Shift counts add up to 32, so the two parts do not overlap and the or rebuilds a full rotation.
KEX_SSE41 __m128i rotr12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
// Bytes 0 1 2 3 of each word become 1 2 3 0: 0x11223344 turns into 0x44112233.
KEX_SSE41 __m128i rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KEX_SSE41 __m128i rotr7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The same steps as the portable g, each applied to four inputs at once. Lanes never mix here, so
// every input gets the result it would get alone.
KEX_SSE41 void g(__m128i* v, int a, int b, int c, int d, __m128i mx, __m128i my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rotr16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rotr8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr7(xor_(v[b], v[c]));
}

// Columns first, then diagonals, which read what the columns wrote. The schedule row depends on
// the round alone, so all lanes use the same word order.
KEX_SSE41 void round_fn(__m128i* v, const __m128i* m, std::size_t round) {
  const auto& s = kSchedule[round];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Rows become columns: row i of the result holds word i of each input row.
KEX_SSE41 void transpose4(__m128i* r) {
  // With rows a, b, c, d, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1. Joining their low halves gives
  // a0 b0 c0 d0, the new row 0, and their high halves give row 1.
  __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]);
  __m128i t1 = _mm_unpackhi_epi32(r[0], r[1]);
  __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]);
  __m128i t3 = _mm_unpackhi_epi32(r[2], r[3]);
  r[0] = _mm_unpacklo_epi64(t0, t2);
  r[1] = _mm_unpackhi_epi64(t0, t2);
  r[2] = _mm_unpacklo_epi64(t1, t3);
  r[3] = _mm_unpackhi_epi64(t1, t3);
}

// Loads one block from each of four inputs in 16-byte quarters. Transposing quarter q fills m[4q]
// to m[4q + 3], so m[w] ends up with word w of all four inputs.
KEX_SSE41 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m128i* m) {
#pragma GCC unroll 4
  for (int quarter = 0; quarter < 4; ++quarter) {
    __m128i* r = m + 4 * quarter;
#pragma GCC unroll 4
    for (int lane = 0; lane < 4; ++lane) r[lane] = load128(inputs[lane] + offset + 16 * quarter);
    transpose4(r);
  }
}

// Needs four readable inputs and 4 * 32 bytes of output; hash_many_sse41 pads shorter batches to
// meet this.
__attribute__((target("sse4.1"))) void hash4(const std::uint8_t* const* inputs, std::size_t blocks,
                                             const ChainingValue& key, std::uint64_t counter,
                                             bool increment_counter, std::uint8_t flags,
                                             std::uint8_t flags_start, std::uint8_t flags_end,
                                             std::uint8_t* out) {
  // Aligned to 16 because the aligned load below requires it.
  alignas(16) std::uint32_t counter_low[4];
  alignas(16) std::uint32_t counter_high[4];
  for (int lane = 0; lane < 4; ++lane) {
    // Added in 64 bits per lane, then split: counter 0xFFFFFFFF gives lane 0 high word 0 and lane
    // 1 low word 0, high word 1. Adding to the low words alone would lose that carry.
    std::uint64_t c = counter + (increment_counter ? lane : 0);
    counter_low[lane] = static_cast<std::uint32_t>(c);
    counter_high[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  __m128i h[8];
#pragma GCC unroll 8
  // All lanes start from the same key; the cast to int keeps the bit pattern.
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(counter_low));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(counter_high));
  for (std::size_t b = 0; b < blocks; ++b) {
    // Starts from the common flags for each block, so the first and last block differ only by
    // their own extra bits.
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_message(inputs, b * 64, m);
    // Words 0 to 7 carry the chaining values, 8 to 11 the constants, 12 and 13 the counter, 14 the
    // block length and 15 the flags, in the layout the portable code uses.
    __m128i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm_set1_epi32(static_cast<int>(kIv[0])),
                     _mm_set1_epi32(static_cast<int>(kIv[1])),
                     _mm_set1_epi32(static_cast<int>(kIv[2])),
                     _mm_set1_epi32(static_cast<int>(kIv[3])),
                     low,
                     high,
                     _mm_set1_epi32(64),
                     _mm_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (std::size_t round = 0; round < 7; ++round) round_fn(v, m, round);
#pragma GCC unroll 8
    // Xoring the two halves of the state gives the chaining values that feed the next block.
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // A chaining value is eight words but a vector holds four, so words 0-3 and 4-7 are transposed
  // apart and each lane's result is stored as two 16-byte halves.
  transpose4(h);
  transpose4(h + 4);
  for (int lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * lane), h[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * lane + 16), h[4 + lane]);
  }
}

}  // namespace

// Works in fours and treats the remainder by size: 7 inputs are one full pass and a padded pass
// for 3. A count of 0 reaches neither branch below and writes nothing, which the AVX2 code relies
// on when its own batches use up all inputs.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  while (count >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += 4;
    count -= 4;
    out += 4 * 32;
    // Keeps the next batch's chunk numbers in step with the inputs already consumed.
    if (increment_counter) counter += 4;
  }
  // A lone input would fill one lane of four, so it takes the portable path.
  if (count == 1) {
    hash_many_portable(inputs, 1, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                       out);
  } else if (count > 1) {
    // Two or three inputs still cost less as one four-wide pass, the spare
    // lanes repeating the first input and their results dropped.
    const std::uint8_t* padded[4] = {inputs[0], inputs[0], inputs[0], inputs[0]};
    std::copy(inputs, inputs + count, padded);
    std::uint8_t results[4 * 32];
    hash4(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, results);
    // Copies only the real results, so nothing past count * 32 bytes of `out` is touched.
    std::memcpy(out, results, count * 32);
  }
}

}  // namespace kex::blake3::internal

#else

namespace kex::blake3::internal {

// Keeps the symbol that kSse41 refers to defined on other CPUs, with the same results from
// portable code.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                     const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                     out);
}

}  // namespace kex::blake3::internal

#endif
