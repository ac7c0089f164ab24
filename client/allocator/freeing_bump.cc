/*
 * Hands out and takes back heap blocks whose headers live in guest memory. An allocation turns the
 * size into an order, takes the head of that order's free list or else advances the bump offset,
 * then marks the header occupied and updates the counters. A free reads the order back from the
 * header and links the block in front of its list. Both run behind the poison flag, so state left
 * half changed by a failed step is not used again.
 */
#include "client/allocator/freeing_bump.h"

#include <algorithm>
#include <bit>

#include "platform/log/log.h"

namespace kc_allocator {
namespace {

// Set in the header of an occupied block, whose low 32 bits then hold the order: order 3 reads
// 0x1_0000_0003. When clear, the low 32 bits hold the header offset of the next free block, or
// kEndOfList.
constexpr std::uint64_t kOccupiedBit = std::uint64_t{1} << 32;
// Cannot be a real link, since an 8-byte header starting there would run past 2^32.
constexpr std::uint32_t kEndOfList = 0xFFFFFFFF;
constexpr std::uint64_t kHeaderSize = 8;
// A 32-bit memory holds at most this many pages, whatever its type declares.
constexpr std::uint64_t kMaxPages = 65536;

std::uint64_t block_size(std::uint32_t order) { return std::uint64_t{8} << order; }

// Digits come out lowest first and are reversed at the end. Zero is handled apart because the loop
// would yield no digit for it.
std::string u128_decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The published statistics are 32 bits wide, so larger counts stick at the top value instead of
// wrapping.
std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
}

AllocatorError out_of_space() { return AllocatorError{allocator_error::AllocatorOutOfSpace{}}; }

// Grows the memory so that it holds `end` bytes: to at least double its
// pages, within its maximum.
bool grow_for(HeapMemory& memory, std::uint64_t end) {
  // Rounded up: one byte past a page boundary needs another whole page.
  std::uint64_t required = (end + kPageSize - 1) / kPageSize;
  std::uint64_t current = memory.page_count();
  std::uint64_t maximum = std::min<std::uint64_t>(memory.maximum_pages().value_or(kMaxPages), kMaxPages);
  if (maximum <= current) {
    KEX_DEBUG(kHeapLogTarget, "Wasm pages (" + std::to_string(current) + ") are already at the maximum.");
    return false;
  }
  if (maximum < required) {
    KEX_DEBUG(kHeapLogTarget, "Failed to grow memory from " + std::to_string(current) +
                                  " pages to at least " + std::to_string(required) +
                                  "pages due to the maximum limit of " + std::to_string(maximum) + " pages");
    return false;
  }
  // Doubling is capped by the maximum, and the required size wins when it is larger. From 10
  // pages, needing 12 with a maximum of 15 gives 15; needing 25 with a maximum of 100 gives 25.
  std::uint64_t target = std::max(required, std::min(2 * current, maximum));
  if (!memory.grow_heap_pages(static_cast<std::uint32_t>(target - current))) {
    KEX_ERROR(kHeapLogTarget, "Failed to grow memory from " + std::to_string(current) + " pages to " +
                                  std::to_string(target) + " pages");
    return false;
  }
  return true;
}

}  // namespace

std::string AllocationStats::debug() const {
  return "AllocationStats { bytes_allocated: " + std::to_string(bytes_allocated) +
         ", bytes_allocated_peak: " + std::to_string(bytes_allocated_peak) +
         ", bytes_allocated_sum: " + u128_decimal(bytes_allocated_sum) +
         ", address_space_used: " + std::to_string(address_space_used) + " }";
}

kex::Result<std::uint32_t, AllocatorError> order_for_size(std::uint32_t size) {
  if (size > kMaxAllocation) {
    KEX_WARN(kHeapLogTarget, "going to fail due to allocating " + std::to_string(size));
    return kex::Err(AllocatorError{allocator_error::RequestedAllocationTooLarge{}});
  }
  // Without this case the subtraction of 3 below would wrap for small sizes.
  if (size < 8) return 0u;
  // Rounds up to a power of two and takes its exponent, less 3 because order 0 is 2^3 bytes: 8
  // gives 0, 9 rounds to 16 and gives 1, 33554432 gives 22.
  return static_cast<std::uint32_t>(std::bit_width(std::bit_ceil(size)) - 1) - 3;
}

FreeingBumpAllocator::FreeingBumpAllocator(std::uint32_t heap_base)
    : heap_base_((std::uint64_t{heap_base} + 7) & ~std::uint64_t{7}), bump_offset_(heap_base_) {}

FreeingBumpAllocator::FreeingBumpAllocator(FreeingBumpAllocator&& other) noexcept
    : free_lists_(other.free_lists_),
      observed_memory_size_(other.observed_memory_size_),
      stats_(other.stats_),
      heap_base_(other.heap_base_),
      bump_offset_(other.bump_offset_),
      bytes_allocated_(other.bytes_allocated_),
      poisoned_(other.poisoned_),
      released_(other.released_) {
  // Leaves the drop event to the new holder, so the statistics are reported once.
  other.released_ = true;
}

FreeingBumpAllocator::~FreeingBumpAllocator() {
  if (released_) return;
  KEX_DEBUG(kHeapLogTarget, "allocator dropped: " + stats_.debug());
}

kex::Result<std::uint32_t, AllocatorError> FreeingBumpAllocator::alloc_block(HeapMemory& memory,
                                                                             std::uint32_t size) {
  if (poisoned_) return kex::Err(AllocatorError::other("the allocator has been poisoned"));
  // Stays set when the operation fails or a panic leaves it.
  poisoned_ = true;
  auto result = alloc_unpoisoned(memory, size);
  // Any error keeps the flag set, even a request refused only for its size.
  if (result) poisoned_ = false;
  return result;
}

kex::Result<void, AllocatorError> FreeingBumpAllocator::free_block(HeapMemory& memory,
                                                                   std::uint32_t address) {
  if (poisoned_) return kex::Err(AllocatorError::other("the allocator has been poisoned"));
  poisoned_ = true;
  auto result = free_unpoisoned(memory, address);
  if (result) poisoned_ = false;
  return result;
}

kex::Result<void, AllocatorError> FreeingBumpAllocator::observe_memory_size(const HeapMemory& memory) {
  std::uint64_t size = std::uint64_t{memory.page_count()} * kPageSize;
  // Growth between calls is accepted and becomes the new lower bound; an equal size passes too.
  if (size < observed_memory_size_) return kex::Err(AllocatorError{allocator_error::MemoryShrinked{}});
  observed_memory_size_ = size;
  return {};
}

kex::Result<std::uint64_t, AllocatorError> FreeingBumpAllocator::take_from_free_list(HeapMemory& memory,
                                                                                     std::uint32_t order) {
  // The caller must have checked that this list is not empty.
  std::uint32_t head = *free_lists_[order];
  std::uint64_t memory_size = std::uint64_t{memory.page_count()} * kPageSize;
  // The head may be a link read from guest memory by an earlier take, so header and block must
  // both fit in the memory before it is used. The sum is 64 bits wide and cannot wrap.
  if (head + kHeaderSize + block_size(order) > memory_size) {
    return kex::Err(AllocatorError::other("Invalid header pointer detected"));
  }
  std::uint64_t header = KEX_TRY(memory.read_heap_word(head));
  // A listed block must have the bit clear. Both branches fail; the order only selects the
  // message.
  if (header & kOccupiedBit) {
    if (static_cast<std::uint32_t>(header) >= kOrderCount)
      return kex::Err(AllocatorError::other("invalid order"));
    return kex::Err(AllocatorError::other("free list points to a occupied header"));
  }
  std::uint32_t next = static_cast<std::uint32_t>(header);
  // The new head is stored unchecked; the bounds test above meets it at the next take.
  free_lists_[order] = next == kEndOfList ? std::nullopt : std::optional<std::uint32_t>(next);
  return std::uint64_t{head};
}

kex::Result<std::uint64_t, AllocatorError> FreeingBumpAllocator::bump(HeapMemory& memory,
                                                                      std::uint64_t total) {
  std::uint64_t end = bump_offset_ + total;
  std::uint64_t memory_size = std::uint64_t{memory.page_count()} * kPageSize;
  // A block ending exactly at the memory's size needs no growth. The bump offset moves only once
  // the space exists, so a refused growth leaves it as it was.
  if (end > memory_size && !grow_for(memory, end)) return kex::Err(out_of_space());
  std::uint64_t header = bump_offset_;
  bump_offset_ = end;
  return header;
}

void FreeingBumpAllocator::update_stats_after_allocation(std::uint64_t total) {
  // The total includes the header: a 9-byte request counts 16 + 8 = 24 bytes. Reusing a freed
  // block raises these counts but not address_space_used, which follows the bump offset alone.
  bytes_allocated_ += total;
  stats_.bytes_allocated = saturate_u32(bytes_allocated_);
  stats_.bytes_allocated_sum += total;
  stats_.bytes_allocated_peak = std::max(stats_.bytes_allocated_peak, stats_.bytes_allocated);
  stats_.address_space_used = saturate_u32(bump_offset_ - heap_base_);
}

kex::Result<std::uint32_t, AllocatorError> FreeingBumpAllocator::alloc_unpoisoned(HeapMemory& memory,
                                                                                  std::uint32_t size) {
  // Runs before any growth by this call, so pages added below are recorded by the next operation.
  KEX_TRY(observe_memory_size(memory));
  std::uint32_t order = KEX_TRY(order_for_size(size));
  std::uint64_t total = block_size(order) + kHeaderSize;
  std::uint64_t header =
      free_lists_[order] ? KEX_TRY(take_from_free_list(memory, order)) : KEX_TRY(bump(memory, total));
  // Every block lies inside a memory of at most 2^32 bytes, so its header
  // offset and address fit in 32 bits.
  KEX_TRY(memory.write_heap_word(static_cast<std::uint32_t>(header), kOccupiedBit | order));
  update_stats_after_allocation(total);
  KEX_TRACE(kHeapLogTarget, "after allocation: " + stats_.debug());
  return static_cast<std::uint32_t>(header + kHeaderSize);
}

kex::Result<void, AllocatorError> FreeingBumpAllocator::free_unpoisoned(HeapMemory& memory,
                                                                        std::uint32_t address) {
  KEX_TRY(observe_memory_size(memory));
  // A smaller address would wrap in the subtraction below.
  if (address < kHeaderSize) return kex::Err(AllocatorError::other("Invalid pointer for deallocation"));
  std::uint32_t header_offset = address - static_cast<std::uint32_t>(kHeaderSize);
  std::uint64_t header = KEX_TRY(memory.read_heap_word(header_offset));
  // Freeing a block twice in a row ends here, because the first free replaced its header with a
  // link, whose occupied bit is clear.
  if ((header & kOccupiedBit) == 0)
    return kex::Err(AllocatorError::other("the allocation points to an empty header"));
  // The cast drops the occupied bit and leaves the order, which must be checked before it indexes
  // free_lists_.
  std::uint32_t order = static_cast<std::uint32_t>(header);
  if (order >= kOrderCount) return kex::Err(AllocatorError::other("invalid order"));

  std::optional<std::uint32_t> previous = free_lists_[order];
  // The block becomes the head and its header links to the former one, so the block freed last is
  // the first reused by its order.
  free_lists_[order] = header_offset;
  KEX_TRY(memory.write_heap_word(header_offset, previous.value_or(kEndOfList)));

  std::uint64_t total = block_size(order) + kHeaderSize;
  // Tested before subtracting so that the count cannot wrap. The block is already on the free list
  // by now, but the error poisons the allocator and the list is not read again.
  if (bytes_allocated_ < total) {
    return kex::Err(AllocatorError::other("underflow of the currently allocated bytes count"));
  }
  bytes_allocated_ -= total;
  stats_.bytes_allocated = saturate_u32(bytes_allocated_);
  KEX_TRACE(kFreeingBumpTarget, "after deallocation: " + stats_.debug());
  return {};
}

}  // namespace kc_allocator
