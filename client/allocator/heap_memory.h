// HeapMemory: the allocator's view of guest memory. The executor implements
// it on the engine's linear memory for each allocator operation; tests
// implement it on a plain byte buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "client/allocator/allocator_error.h"
#include "support/result.h"

namespace kc_allocator {

inline constexpr std::uint64_t kPageSize = 65536;

class HeapMemory {
 public:
  virtual ~HeapMemory() = default;

  // The memory's current size in 64 KiB pages.
  virtual std::uint32_t page_count() const = 0;
  // The maximum page count its type declares, or nothing.
  virtual std::optional<std::uint32_t> maximum_pages() const = 0;
  // Grows the memory by `pages`; false when the runtime refuses.
  virtual bool grow_heap_pages(std::uint32_t pages) = 0;
  // The little-endian word at `offset`, or Other "read out of heap bounds".
  virtual kex::Result<std::uint64_t, AllocatorError> read_heap_word(std::uint32_t offset) const = 0;
  // Stores a little-endian word, or Other "write out of heap bounds".
  virtual kex::Result<void, AllocatorError> write_heap_word(std::uint32_t offset, std::uint64_t value) = 0;
};

// [offset, offset + length) when the sum neither passes 32 bits nor exceeds
// `size`; nothing otherwise.
struct HeapWordRange {
  std::uint32_t start;
  std::uint32_t end;
};
std::optional<HeapWordRange> heap_word_range(std::uint32_t offset, std::uint32_t length, std::uint64_t size);

// read_heap_word and write_heap_word over the bytes of a memory, for
// implementations of HeapMemory.
kex::Result<std::uint64_t, AllocatorError> read_word_in(std::span<const std::uint8_t> memory,
                                                        std::uint32_t offset);
kex::Result<void, AllocatorError> write_word_in(std::span<std::uint8_t> memory, std::uint32_t offset,
                                                std::uint64_t value);

}  // namespace kc_allocator
