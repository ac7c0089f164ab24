/*
 * Hashes bytes with a sponge built on the Keccak-f[1600] permutation. Input is XORed into the
 * first lanes of the state one block at a time, with a permutation after each block; the padded
 * last block follows, and output is then read from the same lanes. The state lives on the caller's
 * stack and no globals are modified, so calls on different states are independent. Byte order is
 * handled only where bytes become lanes or lanes become bytes.
 */
#include "platform/keccak/keccak.h"

#include <bit>
#include <cstring>

namespace kex::keccak {
namespace {

// One constant per round, used in this order; the length of the array also sets the number of
// rounds.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Starts with the highest byte so that p[0] ends up lowest: bytes 1 to 8 give 0x0807060504030201.
// Going byte by byte makes it independent of alignment and of the host's byte order.
std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le(std::uint64_t v, std::uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Only the first rate / 8 lanes take input, 17 of 25 for a rate of 136. The others change through
// the permutation alone. A rate that is not a multiple of 8 would lose its last bytes.
void absorb_block(State& state, const std::uint8_t* block, std::size_t rate) {
  for (std::size_t i = 0; i < rate / 8; ++i) state[i] ^= load_le(block + 8 * i);
  keccak_f1600(state);
}

}  // namespace

void keccak_f1600(State& state) {
  // Lanes in locals and the steps of a round written out (theta, rho and pi
  // together, chi, iota): the compiler keeps the state in registers.
  std::uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4], a5 = state[5],
                a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9], a10 = state[10], a11 = state[11],
                a12 = state[12], a13 = state[13], a14 = state[14], a15 = state[15], a16 = state[16],
                a17 = state[17], a18 = state[18], a19 = state[19], a20 = state[20], a21 = state[21],
                a22 = state[22], a23 = state[23], a24 = state[24];
  for (std::uint64_t rc : kRoundConstants) {
    // Theta: the parity of each of the five columns, taken before any lane changes.
    const std::uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
    // Column x is mixed with the parity of column x - 1 and the rotated parity of column x + 1,
    // both modulo 5.
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    // Rho rotates each lane by its own offset and pi moves lane x + 5y to y + 5((2x + 3y) mod 5).
    // For a5, x = 0 and y = 1, which gives 1 + 5 * 3 = 16, hence b16.
    const std::uint64_t b0 = a0 ^ d0;
    const std::uint64_t b16 = std::rotl(a5 ^ d0, 36);
    const std::uint64_t b7 = std::rotl(a10 ^ d0, 3);
    const std::uint64_t b23 = std::rotl(a15 ^ d0, 41);
    const std::uint64_t b14 = std::rotl(a20 ^ d0, 18);
    const std::uint64_t b10 = std::rotl(a1 ^ d1, 1);
    const std::uint64_t b1 = std::rotl(a6 ^ d1, 44);
    const std::uint64_t b17 = std::rotl(a11 ^ d1, 10);
    const std::uint64_t b8 = std::rotl(a16 ^ d1, 45);
    const std::uint64_t b24 = std::rotl(a21 ^ d1, 2);
    const std::uint64_t b20 = std::rotl(a2 ^ d2, 62);
    const std::uint64_t b11 = std::rotl(a7 ^ d2, 6);
    const std::uint64_t b2 = std::rotl(a12 ^ d2, 43);
    const std::uint64_t b18 = std::rotl(a17 ^ d2, 15);
    const std::uint64_t b9 = std::rotl(a22 ^ d2, 61);
    const std::uint64_t b5 = std::rotl(a3 ^ d3, 28);
    const std::uint64_t b21 = std::rotl(a8 ^ d3, 55);
    const std::uint64_t b12 = std::rotl(a13 ^ d3, 25);
    const std::uint64_t b3 = std::rotl(a18 ^ d3, 21);
    const std::uint64_t b19 = std::rotl(a23 ^ d3, 56);
    const std::uint64_t b15 = std::rotl(a4 ^ d4, 27);
    const std::uint64_t b6 = std::rotl(a9 ^ d4, 20);
    const std::uint64_t b22 = std::rotl(a14 ^ d4, 39);
    const std::uint64_t b13 = std::rotl(a19 ^ d4, 8);
    const std::uint64_t b4 = std::rotl(a24 ^ d4, 14);
    // Chi works on rows of five and wraps within each. It reads only b values, so overwriting the
    // a lanes in turn does no harm.
    a0 = b0 ^ (~b1 & b2);
    a1 = b1 ^ (~b2 & b3);
    a2 = b2 ^ (~b3 & b4);
    a3 = b3 ^ (~b4 & b0);
    a4 = b4 ^ (~b0 & b1);
    a5 = b5 ^ (~b6 & b7);
    a6 = b6 ^ (~b7 & b8);
    a7 = b7 ^ (~b8 & b9);
    a8 = b8 ^ (~b9 & b5);
    a9 = b9 ^ (~b5 & b6);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    // Iota: without a different constant each time, all rounds would be the same.
    a0 ^= rc;
  }
  state[0] = a0;
  state[1] = a1;
  state[2] = a2;
  state[3] = a3;
  state[4] = a4;
  state[5] = a5;
  state[6] = a6;
  state[7] = a7;
  state[8] = a8;
  state[9] = a9;
  state[10] = a10;
  state[11] = a11;
  state[12] = a12;
  state[13] = a13;
  state[14] = a14;
  state[15] = a15;
  state[16] = a16;
  state[17] = a17;
  state[18] = a18;
  state[19] = a19;
  state[20] = a20;
  state[21] = a21;
  state[22] = a22;
  state[23] = a23;
  state[24] = a24;
}

void state_to_bytes(const State& state, std::span<std::uint8_t, 200> out) {
  for (std::size_t i = 0; i < 25; ++i) store_le(state[i], out.data() + 8 * i);
}

void state_from_bytes(std::span<const std::uint8_t, 200> bytes, State& state) {
  for (std::size_t i = 0; i < 25; ++i) state[i] = load_le(bytes.data() + 8 * i);
}

void keccak_sponge(std::size_t rate, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  State state{};
  // A full block is absorbed here even when it is the last, so fewer than rate bytes remain and
  // the padding fits. With a rate of 136, 200 bytes leave 64.
  while (data.size() >= rate) {
    absorb_block(state, data.data(), rate);
    data = data.subspan(rate);
  }
  std::uint8_t last[200] = {};
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!data.empty()) std::memcpy(last, data.data(), data.size());
  // XOR rather than assignment, because with rate - 1 bytes left both marks fall on one byte and
  // must combine to 0x81.
  last[data.size()] ^= 0x01;
  last[rate - 1] ^= 0x80;
  absorb_block(state, last, rate);

  std::uint8_t bytes[200];
  while (true) {
    state_to_bytes(state, std::span<std::uint8_t, 200>(bytes));
    // 300 bytes at a rate of 136 come out as 136, 136 and 28.
    std::size_t take = out.size() < rate ? out.size() : rate;
    std::memcpy(out.data(), bytes, take);
    out = out.subspan(take);
    if (out.empty()) return;
    keccak_f1600(state);
  }
}

}  // namespace kex::keccak
