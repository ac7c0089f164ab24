// SipHash-2-4 of many short messages (8 to 71 bytes): 64-bit adds, xors and
// rotates, little-endian word loads at unaligned offsets.
// run(n) sizes -- bench: 5000000, quick: 500000, check: 1000
#include "kernel.h"

// Hashes n short slices of a pseudo-random buffer with SipHash-2-4. run refills the buffer from a
// fixed seed, then feeds each result into the next call as half of the key, so the messages form a
// dependent chain.
enum { kBufferSize = 4096 };

static uint8_t buffer[kBufferSize];

// k must stay within 1 to 63, since a shift by 64 is undefined.
static uint64_t rotl(uint64_t x, int k) { return x << k | x >> (64 - k); }

static uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

// Works directly on v0 to v3 of the enclosing function.
#define SIPROUND       \
  do {                 \
    v0 += v1;          \
    v1 = rotl(v1, 13); \
    v1 ^= v0;          \
    v0 = rotl(v0, 32); \
    v2 += v3;          \
    v3 = rotl(v3, 16); \
    v3 ^= v2;          \
    v0 += v3;          \
    v3 = rotl(v3, 21); \
    v3 ^= v0;          \
    v2 += v1;          \
    v1 = rotl(v1, 17); \
    v1 ^= v2;          \
    v2 = rotl(v2, 32); \
  } while (0)

static uint64_t siphash(uint64_t k0, uint64_t k1, const uint8_t* message, uint32_t length) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  // Rounds down to a multiple of 8: length 13 gives one whole word and 5 tail bytes.
  uint32_t whole = length & ~7u;
  for (uint32_t i = 0; i < whole; i += 8) {
    uint64_t m = load64(message + i);
    v3 ^= m;
    SIPROUND;
    SIPROUND;
    v0 ^= m;
  }
  // The tail has at most 7 bytes, so it never reaches the top byte, which holds the length modulo
  // 256.
  uint64_t last = (uint64_t)length << 56;
  for (uint32_t i = whole; i < length; ++i) last |= (uint64_t)message[i] << (8 * (i - whole));
  v3 ^= last;
  SIPROUND;
  SIPROUND;
  v0 ^= last;
  v2 ^= 0xff;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t run(uint32_t n) {
  uint32_t seed = 99;
  for (uint32_t i = 0; i < kBufferSize; ++i) buffer[i] = (uint8_t)next_random(&seed);
  uint64_t hash = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r = next_random(&seed);
    // Length is at most 71 and offset at most 4023, so a read ends by 4094, inside the buffer.
    uint32_t length = 8 + (r & 63), offset = (r >> 8) % (kBufferSize - 72);
    hash ^= siphash(hash, i, buffer + offset, length);
  }
  return hash;
}
