/*
 * Bounds-checks 8-byte words in a byte span and moves them one byte at a time, so the stored form
 * is little-endian on any host. Both accessors ask heap_word_range first and touch no byte when it
 * refuses.
 */
#include "client/allocator/heap_memory.h"

namespace kc_allocator {

std::optional<HeapWordRange> heap_word_range(std::uint32_t offset, std::uint32_t length, std::uint64_t size) {
  std::uint32_t end;
  // Without this check 0xFFFFFFFC + 8 would wrap to 4 and pass the size test below.
  if (__builtin_add_overflow(offset, length, &end)) return std::nullopt;
  if (end > size) return std::nullopt;
  return HeapWordRange{offset, end};
}

kex::Result<std::uint64_t, AllocatorError> read_word_in(std::span<const std::uint8_t> memory,
                                                        std::uint32_t offset) {
  auto range = heap_word_range(offset, 8, memory.size());
  if (!range) return kex::Err(AllocatorError::other("read out of heap bounds"));
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < 8; ++i)
    value |= static_cast<std::uint64_t>(memory[range->start + i]) << (8 * i);
  return value;
}

kex::Result<void, AllocatorError> write_word_in(std::span<std::uint8_t> memory, std::uint32_t offset,
                                                std::uint64_t value) {
  auto range = heap_word_range(offset, 8, memory.size());
  if (!range) return kex::Err(AllocatorError::other("write out of heap bounds"));
  for (std::uint32_t i = 0; i < 8; ++i)
    memory[range->start + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return {};
}

}  // namespace kc_allocator
