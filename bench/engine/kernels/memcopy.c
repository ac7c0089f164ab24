// Memory copying: blocks of 1 byte to 64 KiB at varying alignments between
// two 1 MiB buffers, by a word loop with a byte tail (what a libc-free
// module carries), then a byte-wise checksum of the destination.
// run(n) sizes -- bench: 800000, quick: 80000, check: 100
#include "kernel.h"

enum { kBufferSize = 1 << 20 };

static uint8_t source[kBufferSize], destination[kBufferSize];

static void copy_bytes(uint8_t* to, const uint8_t* from, uint32_t length) {
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, from + i, 8);
    __builtin_memcpy(to + i, &word, 8);
  }
  for (; i < length; ++i) to[i] = from[i];
}

uint64_t run(uint32_t n) {
  uint32_t seed = 5;
  for (uint32_t i = 0; i < kBufferSize; i += 4) {
    uint32_t r = next_random(&seed);
    __builtin_memcpy(source + i, &r, 4);
  }
  for (uint32_t i = 0; i < kBufferSize; ++i) destination[i] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r = next_random(&seed);
    uint32_t length = 1u << (r % 17);
    length += (r >> 5) % length;
    if (length > 65536) length = 65536;
    uint32_t from = (r >> 11) % (kBufferSize - length), to = next_random(&seed) % (kBufferSize - length);
    copy_bytes(destination + to, source + from, length);
  }
  uint64_t hash = 0;
  for (uint32_t i = 0; i < kBufferSize; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, destination + i, 8);
    hash = hash * 31 + word;
  }
  return hash;
}
