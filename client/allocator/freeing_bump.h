// The freeing-bump allocator of the guest heap: power-of-two size classes
// (orders 0 to 22, blocks of 8 bytes to 32 MiB), one intrusive free list per
// order and a bump offset for memory never used before.
//
// The bookkeeping stays on the host; each block's 8-byte header lies in guest
// memory just before the block. Blocks are never split, merged or returned to
// the bump region, and their contents never cleared. The guest memory grows
// (at least doubling, within its maximum) when the bump region runs out.
//
// One allocator serves one call of the guest's entry point, positioned at the
// guest's `__heap_base`, on the one thread that runs the call. The first
// failure poisons it: from then on every operation fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/allocator/allocator_error.h"
#include "client/allocator/heap_memory.h"
#include "support/result.h"

namespace kc_allocator {

// The target of the allocator's events, except "after deallocation", which
// goes to kFreeingBumpTarget.
inline constexpr std::string_view kHeapLogTarget = "wasm-heap";
inline constexpr std::string_view kFreeingBumpTarget = "kc_allocator::freeing_bump";

inline constexpr std::uint32_t kOrderCount = 23;
inline constexpr std::uint32_t kMaxAllocation = 33554432;  // the block size of order 22

struct AllocationStats {
  std::uint32_t bytes_allocated = 0;       // occupied blocks, headers included
  std::uint32_t bytes_allocated_peak = 0;  // the largest bytes_allocated so far
  unsigned __int128 bytes_allocated_sum = 0;
  std::uint32_t address_space_used = 0;  // bump offset minus heap base

  // `AllocationStats { bytes_allocated: 16, ... }`
  std::string debug() const;
  bool operator==(const AllocationStats&) const = default;
};

// The order whose blocks hold `size` bytes (0 for sizes below 8), or
// RequestedAllocationTooLarge (with a warning event) above 32 MiB.
kex::Result<std::uint32_t, AllocatorError> order_for_size(std::uint32_t size);

class FreeingBumpAllocator {
 public:
  // The heap starts at `heap_base` rounded up to a multiple of 8.
  explicit FreeingBumpAllocator(std::uint32_t heap_base);
  FreeingBumpAllocator(FreeingBumpAllocator&& other) noexcept;
  FreeingBumpAllocator& operator=(FreeingBumpAllocator&&) = delete;
  FreeingBumpAllocator(const FreeingBumpAllocator&) = delete;
  FreeingBumpAllocator& operator=(const FreeingBumpAllocator&) = delete;
  // release_allocator: the debug event "allocator dropped: {stats}".
  ~FreeingBumpAllocator();

  // The guest address of a block of at least `size` bytes (header offset + 8).
  kex::Result<std::uint32_t, AllocatorError> alloc_block(HeapMemory& memory, std::uint32_t size);

  // Puts the block whose header precedes `address` on the free list of its
  // order. Only the header is checked: any address whose preceding word reads
  // as a valid occupied header is accepted.
  kex::Result<void, AllocatorError> free_block(HeapMemory& memory, std::uint32_t address);

  const AllocationStats& stats() const { return stats_; }
  bool is_poisoned() const { return poisoned_; }

 private:
  kex::Result<std::uint32_t, AllocatorError> alloc_unpoisoned(HeapMemory& memory, std::uint32_t size);
  kex::Result<void, AllocatorError> free_unpoisoned(HeapMemory& memory, std::uint32_t address);
  kex::Result<void, AllocatorError> observe_memory_size(const HeapMemory& memory);
  kex::Result<std::uint64_t, AllocatorError> take_from_free_list(HeapMemory& memory, std::uint32_t order);
  kex::Result<std::uint64_t, AllocatorError> bump(HeapMemory& memory, std::uint64_t total);
  void update_stats_after_allocation(std::uint64_t total);

  std::array<std::optional<std::uint32_t>, kOrderCount> free_lists_{};
  std::uint64_t observed_memory_size_ = 0;
  AllocationStats stats_;
  // Offsets are kept in 64 bits: a heap base or a bump offset at 2^32 must
  // not wrap to a low address.
  std::uint64_t heap_base_;
  std::uint64_t bump_offset_;
  std::uint64_t bytes_allocated_ = 0;
  bool poisoned_ = false;
  bool released_ = false;  // moved from: nothing to report on drop
};

}  // namespace kc_allocator
