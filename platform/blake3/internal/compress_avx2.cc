// Eight inputs at once with AVX2: each vector holds one state word of eight
// inputs. Compiled with a target attribute, not a global flag, so the rest of
// the binary still runs on any x86-64; the dispatcher calls this only when the
// CPU has AVX2.
#include "platform/blake3/internal/compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

// Each helper needs the target itself to use AVX2 intrinsics, and a function that inlines it must
// have that target too, which is why hash8 carries the attribute. Forced inlining keeps the state
// words from being passed through memory at every step.
#define KEX_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace kex::blake3::internal {
namespace {

// Adds lane by lane, each lane wrapping modulo 2^32 with no carry into its neighbour.
KEX_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
// The trailing underscore is needed because `xor` is an operator token in C++.
KEX_AVX2 __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotating by 16 only moves whole bytes, so one shuffle replaces two shifts and an or: 0x11223344
// becomes 0x33441122. The shuffle works within each 128-bit half, hence the same 16 indices twice.
KEX_AVX2 __m256i rotr16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// 12 is not a whole number of bytes, so the bits pushed out on the right are brought back by a
// left shift of 32 - 12 = 20.
KEX_AVX2 __m256i rotr12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
KEX_AVX2 __m256i rotr8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                                 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
KEX_AVX2 __m256i rotr7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Mixes two message words into four state words, for eight inputs at once. Each line uses the
// result of the one before, so the order is fixed, and it must stay step for step the same as the
// portable g.
KEX_AVX2 void g(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rotr16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rotr8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rotr7(xor_(v[b], v[c]));
}

// The first four calls mix the columns of the 4x4 state, the last four its diagonals. Calls within
// a group touch different words, but the diagonals need the finished columns. In round 1 the
// schedule starts 2, 6, so the first call takes m[2] and m[6].
KEX_AVX2 void round_fn(__m256i* v, const __m256i* m, std::size_t round) {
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
KEX_AVX2 void transpose8(__m256i* r) {
  // Writing a to d for rows 0 to 3, t0 becomes a0 b0 a1 b1 | a4 b4 a5 b5: unpacking interleaves
  // within each 128-bit half, not across the whole vector.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Each u holds two words (one per 128-bit half) of rows 0-3 or rows 4-7.
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves of its two operands and 0x31 the high halves. u0 is a0 b0 c0 d0 | a4
  // b4 c4 d4, so it supplies word 0 for r[0] and word 4 for r[4].
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Unaligned load, as the inputs are plain byte pointers with no alignment promised.
KEX_AVX2 __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Reads the 64-byte block at `offset` of all eight inputs as two halves of eight words. After the
// transposes m[w] holds word w of every input. x86 is little-endian, so no byte swap is needed.
KEX_AVX2 void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i* m) {
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    __m256i* r = m + 8 * half;
#pragma GCC unroll 8
    for (int lane = 0; lane < 8; ++lane) r[lane] = load256(inputs[lane] + offset + 32 * half);
    transpose8(r);
  }
}

// Reads exactly eight pointers and writes 8 * 32 bytes, so a caller with fewer inputs has to pad
// the list and supply a full-size output.
__attribute__((target("avx2"))) void hash8(const std::uint8_t* const* inputs, std::size_t blocks,
                                           const ChainingValue& key, std::uint64_t counter,
                                           bool increment_counter, std::uint8_t flags,
                                           std::uint8_t flags_start, std::uint8_t flags_end,
                                           std::uint8_t* out) {
  alignas(32) std::uint32_t counter_low[8];
  alignas(32) std::uint32_t counter_high[8];
  for (int lane = 0; lane < 8; ++lane) {
    // The sum is formed in 64 bits before it is split, so a carry reaches the high word: with
    // counter 0xFFFFFFFB, lane 5 gets low 0 and high 1.
    std::uint64_t c = counter + (increment_counter ? lane : 0);
    counter_low[lane] = static_cast<std::uint32_t>(c);
    counter_high[lane] = static_cast<std::uint32_t>(c >> 32);
  }
  __m256i h[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_low));
  const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_high));
  for (std::size_t b = 0; b < blocks; ++b) {
    // Rebuilt for each block so that the start flag does not stick. A one-block input gets both
    // the start and the end flag.
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_message(inputs, b * 64, m);
    // The lower half of the state is set afresh for every block; only h carries over. The length
    // word is a constant 64 because hash_many takes full blocks only.
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     low,
                     high,
                     _mm256_set1_epi32(64),
                     _mm256_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (std::size_t round = 0; round < 7; ++round) round_fn(v, m, round);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  // h[i] holds word i of eight inputs; transposed, h[lane] is the whole 32-byte chaining value of
  // one input.
  transpose8(h);
  for (int lane = 0; lane < 8; ++lane)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane), h[lane]);
}

}  // namespace

// Takes inputs eight at a time, then picks the cheapest way for the rest: 19 inputs run as 8, 8
// and 3, the 3 going to the SSE4.1 code. A count of 0 falls through to it as well and writes
// nothing.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  while (count >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += 8;
    count -= 8;
    out += 8 * 32;
    // Chunks go on numbering from where the last batch ended; parents all keep the same counter.
    if (increment_counter) counter += 8;
  }
  if (count > 4) {
    // Five to seven inputs still cost less as one eight-wide pass, the spare
    // lanes repeating the first input and their results dropped.
    const std::uint8_t* padded[8];
    // Filling first gives the spare lanes a readable address; the copy then replaces the first
    // `count` entries.
    std::fill(padded, padded + 8, inputs[0]);
    std::copy(inputs, inputs + count, padded);
    // `out` may have room for just `count` results, so the full eight go to a local buffer first.
    std::uint8_t results[8 * 32];
    hash8(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, results);
    std::memcpy(out, results, count * 32);
    return;
  }
  // A CPU with AVX2 has SSE4.1 too.
  hash_many_sse41(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace kex::blake3::internal

#else

namespace kex::blake3::internal {

// The kAvx2 table entry takes this function's address on every platform, so other CPUs need a
// definition too.
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks,
                    const ChainingValue& key, std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                     out);
}

}  // namespace kex::blake3::internal

#endif
