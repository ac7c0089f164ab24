// Table-driven CRC-32 over a 64 KiB buffer, n times: one byte load and one
// dependent table load per byte.
// run(n) sizes -- bench: 1200, quick: 120, check: 2
#include "kernel.h"

enum { kBufferSize = 65536 };

static uint8_t buffer[kBufferSize];
static uint32_t table[256];

static void build_table(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
}

static uint32_t crc32(uint32_t crc, const uint8_t* data, uint32_t length) {
  crc = ~crc;
  for (uint32_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint64_t run(uint32_t n) {
  build_table();
  uint32_t seed = 3;
  for (uint32_t i = 0; i < kBufferSize; ++i) buffer[i] = (uint8_t)next_random(&seed);
  uint32_t crc = 0;
  uint64_t hash = 0;
  for (uint32_t pass = 0; pass < n; ++pass) {
    crc = crc32(crc, buffer, kBufferSize);
    hash = mix64(hash, crc);
  }
  return hash;
}
