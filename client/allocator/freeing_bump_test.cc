/*
 * Exercises FreeingBumpAllocator through two in-memory HeapMemory implementations, checking
 * returned addresses, the header words left in memory, the statistics, the log text and the
 * errors. The tests rely on one layout: an 8-byte header sits directly before each block, bit 32
 * marks it occupied with the order in the low bits, and a clear bit 32 means the low 32 bits link
 * to the next free header. Most tests build a fresh memory and allocator, because a failed
 * operation poisons the allocator and later calls then return only that error. The last test
 * replays random operations against a simple model and compares after each step.
 */
#include "client/allocator/freeing_bump.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "platform/log/capture.h"
#include "support/panic.h"

namespace kc_allocator {
namespace {

// Guest memory as a plain byte buffer.
class BufferMemory : public HeapMemory {
 public:
  BufferMemory(std::uint32_t pages, std::optional<std::uint32_t> maximum)
      : bytes_(std::size_t{pages} * kPageSize), maximum_(maximum) {}

  std::uint32_t page_count() const override { return static_cast<std::uint32_t>(bytes_.size() / kPageSize); }
  std::optional<std::uint32_t> maximum_pages() const override { return maximum_; }
  // Ignores maximum_, so staying within the declared maximum is left to the allocator under test.
  // Bytes added by the resize are zero.
  bool grow_heap_pages(std::uint32_t pages) override {
    if (refuse_growth) return false;
    bytes_.resize(bytes_.size() + std::size_t{pages} * kPageSize);
    return true;
  }
  kex::Result<std::uint64_t, AllocatorError> read_heap_word(std::uint32_t offset) const override {
    // Throws kex::Panic instead of returning an error, which lets a test interrupt an operation
    // halfway.
    if (panic_on_read) kex::panic("memory went away");
    return read_word_in(bytes_, offset);
  }
  kex::Result<void, AllocatorError> write_heap_word(std::uint32_t offset, std::uint64_t value) override {
    return write_word_in(bytes_, offset, value);
  }

  // Dereferences the result unchecked, so offset + 8 must lie within the buffer.
  std::uint64_t word(std::uint32_t offset) const { return *read_word_in(bytes_, offset); }
  // A write outside the buffer is dropped silently; callers pass offsets that fit.
  void set_word(std::uint32_t offset, std::uint64_t value) { (void)write_word_in(bytes_, offset, value); }
  // Cuts the buffer behind the allocator's back, so its next page_count() is lower than the one it
  // saw before.
  void shrink_to(std::uint32_t pages) { bytes_.resize(std::size_t{pages} * kPageSize); }

  bool refuse_growth = false;
  bool panic_on_read = false;

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<std::uint32_t> maximum_;
};

// A 4 GiB memory whose words live in a map, for the top of the address space.
class SparseFullMemory : public HeapMemory {
 public:
  // 65536 pages of 65536 bytes make 2^32 bytes, a size that itself needs 64 bits.
  std::uint32_t page_count() const override { return 65536; }
  std::optional<std::uint32_t> maximum_pages() const override { return std::nullopt; }
  bool grow_heap_pages(std::uint32_t) override { return false; }
  kex::Result<std::uint64_t, AllocatorError> read_heap_word(std::uint32_t offset) const override {
    // The end offset must fit 32 bits, so a word at 0xFFFFFFF8 is refused even though it would end
    // exactly at 2^32. The highest header the tests need, at 0xFFFFFFF0, still passes.
    if (!heap_word_range(offset, 8, std::uint64_t{1} << 32))
      return kex::Err(AllocatorError::other("read out of heap bounds"));
    // Words are keyed by exact offset and read as 0 until written. Two overlapping words at
    // different offsets don't see each other, which is enough for headers that are read back where
    // they were stored.
    auto found = words_.find(offset);
    return found == words_.end() ? 0 : found->second;
  }
  kex::Result<void, AllocatorError> write_heap_word(std::uint32_t offset, std::uint64_t value) override {
    if (!heap_word_range(offset, 8, std::uint64_t{1} << 32))
      return kex::Err(AllocatorError::other("write out of heap bounds"));
    words_[offset] = value;
    return {};
  }

 private:
  std::map<std::uint32_t, std::uint64_t> words_;
};

AllocatorError other(std::string_view text) { return AllocatorError::other(text); }
const AllocatorError kPoisoned = other("the allocator has been poisoned");

// The base 1001 rounds up to 1008, where the header goes, so the block starts at 1016. The header
// holds the occupied bit and order 0, and the space used is 8 header bytes plus the 8-byte block.
TEST(FreeingBump, StartsAtTheAlignedHeapBase) {
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(1001);
  EXPECT_EQ(*allocator.alloc_block(memory, 1), 1016u);
  EXPECT_EQ(memory.word(1008), (std::uint64_t{1} << 32) | 0);
  EXPECT_EQ(allocator.stats().address_space_used, 16u);
}

// A block of order n holds 8 << n bytes and a size takes the smallest order that fits: 100 needs
// 128 = 8 << 4. The largest order is 22, or 33554432 bytes, and one byte more is an error.
TEST(FreeingBump, OrdersArePowersOfTwoFrom8Bytes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0},  {1, 0},   {8, 0},         {9, 1},         {16, 1},
      {17, 2}, {100, 4}, {16777216, 21}, {16777217, 22}, {33554432, 22}};
  for (auto [size, order] : cases) EXPECT_EQ(*order_for_size(size), order) << size;
  EXPECT_EQ(order_for_size(33554433).error(), AllocatorError{allocator_error::RequestedAllocationTooLarge{}});

  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  // A request for 0 bytes still takes an 8-byte block, so it gets an address of its own.
  EXPECT_EQ(*allocator.alloc_block(memory, 0), 8u);
  EXPECT_EQ(*allocator.alloc_block(memory, 8), 24u);  // 16 bytes of bump space each
  EXPECT_EQ(*allocator.alloc_block(memory, 9), 40u);
  EXPECT_EQ(allocator.alloc_block(memory, 33554433).error().display(),
            "Requested allocation size is too large");
  // An oversized request poisons too, although it fails on the size alone; the small request that
  // follows is refused.
  EXPECT_TRUE(allocator.is_poisoned());
  EXPECT_EQ(allocator.alloc_block(memory, 1).error(), kPoisoned);
}

// Sizes 65 to 128 share order 4, so a freed block serves any of them, whatever size it was first
// requested with. A request of another order doesn't touch that list.
TEST(FreeingBump, FreedBlocksAreReusedLastInFirstOut) {
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  std::uint32_t a = *allocator.alloc_block(memory, 100);
  ASSERT_TRUE(allocator.free_block(memory, a).has_value());
  // Bit 32 is clear, so the header is free, and 0xFFFFFFFF in the low half stands for no next
  // block.
  EXPECT_EQ(memory.word(a - 8), 0xFFFFFFFFu);  // free, end of its list
  EXPECT_EQ(*allocator.alloc_block(memory, 120), a);
  // 200 bytes need order 5, whose list is empty. The bump region continues after the 128 bytes of
  // a, and 8 more bytes go to the new header.
  EXPECT_EQ(*allocator.alloc_block(memory, 200), a + 128 + 8);  // from the bump region

  std::uint32_t b = *allocator.alloc_block(memory, 120);
  std::uint32_t c = *allocator.alloc_block(memory, 120);
  ASSERT_TRUE(allocator.free_block(memory, b).has_value());
  ASSERT_TRUE(allocator.free_block(memory, c).has_value());
  // Links hold header offsets, not block addresses, hence b - 8.
  EXPECT_EQ(memory.word(c - 8), b - 8);  // c's header links to b's
  EXPECT_EQ(*allocator.alloc_block(memory, 128), c);
  EXPECT_EQ(*allocator.alloc_block(memory, 65), b);
}

// An 8-byte block counts as 16 with its header. Freeing lowers only the current count; the peak,
// the sum and the address space used stay at 16.
TEST(FreeingBump, CountsHeadersInTheStatistics) {
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  std::uint32_t a = *allocator.alloc_block(memory, 8);
  EXPECT_EQ(allocator.stats(), (AllocationStats{16, 16, 16, 16}));
  ASSERT_TRUE(allocator.free_block(memory, a).has_value());
  EXPECT_EQ(allocator.stats(), (AllocationStats{0, 16, 16, 16}));
  EXPECT_EQ(allocator.stats().debug(),
            "AllocationStats { bytes_allocated: 0, bytes_allocated_peak: 16, bytes_allocated_sum: 16, "
            "address_space_used: 16 }");
}

// Each case makes free_block fail at a different check: the address leaves no room for a header,
// the header lies outside the single page, it is already free, its order exceeds 22, or the
// block's 64 + 8 bytes are more than the 0 bytes allocated.
TEST(FreeingBump, RefusesBadFreesAndPoisonsItself) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint64_t header;  // written at address - 8 before the free, unless 0
    AllocatorError expected;
  };
  const Case cases[] = {
      {"below 8", 4, 0, other("Invalid pointer for deallocation")},
      {"outside memory", 70000, 0, other("read out of heap bounds")},
      {"empty header", 1024, 0xFFFFFFFF, other("the allocation points to an empty header")},
      {"order 23", 1024, (std::uint64_t{1} << 32) | 23, other("invalid order")},
      {"never allocated", 1024, (std::uint64_t{1} << 32) | 3,
       other("underflow of the currently allocated bytes count")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferMemory memory(1, std::nullopt);
    FreeingBumpAllocator allocator(0);
    // Skipping the write for 0 also avoids computing 4 - 8, which would wrap, and storing beyond
    // the page for address 70000.
    if (c.header != 0) memory.set_word(c.address - 8, c.header);
    EXPECT_EQ(allocator.free_block(memory, c.address).error(), c.expected);
    // Address 8 was never allocated either, but the poison check answers before the pointer is
    // examined.
    EXPECT_EQ(allocator.free_block(memory, 8).error(), kPoisoned);
    EXPECT_EQ(allocator.alloc_block(memory, 8).error(), kPoisoned);
  }
}

// The first free clears the occupied bit in the header, and that is how the second one is
// recognised. This holds only until the block is handed out again.
TEST(FreeingBump, DoubleFreeIsRefused) {
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  std::uint32_t a = *allocator.alloc_block(memory, 10);
  ASSERT_TRUE(allocator.free_block(memory, a).has_value());
  EXPECT_EQ(allocator.free_block(memory, a).error().display(),
            "Other: the allocation points to an empty header");
  EXPECT_EQ(allocator.alloc_block(memory, 10).error(), kPoisoned);
}

// Overwrites the header of a freed order 1 block, as a guest writing out of bounds could, and
// expects the next use of that list to fail.
TEST(FreeingBump, DetectsCorruptFreeLists) {
  struct Case {
    const char* name;
    std::uint64_t corrupt_header;
    AllocatorError expected;
    int allocations;  // how many allocations the corruption takes to show
  };
  // The first two headers are rejected when the head is popped. The third has bit 32 clear and
  // passes as a free header, so the first allocation succeeds and makes 0xFFFFFF00 the new head;
  // only the second allocation follows it out of memory.
  const Case cases[] = {
      {"occupied head", (std::uint64_t{1} << 32) | 1, other("free list points to a occupied header"), 1},
      {"head with order 40", (std::uint64_t{1} << 32) | 40, other("invalid order"), 1},
      {"link beyond memory", 0xFFFFFF00, other("Invalid header pointer detected"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferMemory memory(1, std::nullopt);
    FreeingBumpAllocator allocator(0);
    std::uint32_t a = *allocator.alloc_block(memory, 16);
    ASSERT_TRUE(allocator.free_block(memory, a).has_value());
    memory.set_word(a - 8, c.corrupt_header);
    // Runs allocations - 1 times: not at all for the first two cases, once for the bad link.
    for (int i = 1; i < c.allocations; ++i) ASSERT_TRUE(allocator.alloc_block(memory, 16).has_value());
    EXPECT_EQ(allocator.alloc_block(memory, 16).error(), c.expected);
    EXPECT_TRUE(allocator.is_poisoned());
  }
}

// The second block would end at byte 32 and fit in the remaining page, yet the allocation fails: a
// drop in the page count is an error in itself.
TEST(FreeingBump, NoticesAShrunkMemory) {
  BufferMemory memory(2, std::nullopt);
  FreeingBumpAllocator allocator(0);
  ASSERT_TRUE(allocator.alloc_block(memory, 8).has_value());
  memory.shrink_to(1);
  EXPECT_EQ(allocator.alloc_block(memory, 8).error(), AllocatorError{allocator_error::MemoryShrinked{}});
  EXPECT_EQ(allocator.free_block(memory, 8).error(), kPoisoned);
}

// From 17 pages, doubling gives 34. Needing 18 pages therefore grows to 34, while needing 40
// exceeds the doubled size and grows to exactly 40. The maximum of 2080 limits neither.
TEST(FreeingBump, GrowsTheMemoryAtLeastTwofoldWithinItsMaximum) {
  struct Case {
    std::uint32_t block;  // a block size of some order
    std::uint32_t pages_needed;
    std::uint32_t pages_after;
  };
  for (Case c : {Case{8, 18, 34}, Case{2097152, 40, 40}}) {
    BufferMemory memory(17, 2080);
    // A heap base from which the block (and its header) ends exactly at the
    // needed page count.
    FreeingBumpAllocator allocator(c.pages_needed * 65536 - (c.block + 8));
    ASSERT_TRUE(allocator.alloc_block(memory, c.block).has_value());
    EXPECT_EQ(memory.page_count(), c.pages_after);
  }
}

// Covers three ways to run out: the memory is already at its maximum, the needed pages exceed the
// maximum, and the runtime refuses to grow. Each allocator lives in its own block so that its
// destructor logs the final statistics before the captured lines are read.
TEST(FreeingBump, RunsOutOfSpaceAtTheMaximumAndLogsWhy) {
  kex::log::LogCapture capture("wasm-heap=trace,kc_allocator::freeing_bump=trace");
  {
    BufferMemory memory(17, 17);
    // The 16 bytes for header and block start 8 bytes before the end of page 17, so an 18th page
    // would be needed.
    FreeingBumpAllocator allocator(17 * 65536 - 8);
    EXPECT_EQ(allocator.alloc_block(memory, 8).error().display(), "Allocator ran out of space");
    EXPECT_EQ(memory.page_count(), 17u);
  }
  {
    BufferMemory memory(1, 3);
    FreeingBumpAllocator allocator(0);
    // The block alone fills 4 pages and its header spills into a fifth, more than the maximum of
    // 3.
    EXPECT_EQ(allocator.alloc_block(memory, 4 * 65536).error(),
              AllocatorError{allocator_error::AllocatorOutOfSpace{}});
  }
  {
    BufferMemory memory(1, std::nullopt);
    memory.refuse_growth = true;
    // The heap starts at the very end of the only page, so even the smallest block must grow the
    // memory.
    FreeingBumpAllocator allocator(65536);
    EXPECT_EQ(allocator.alloc_block(memory, 8).error(),
              AllocatorError{allocator_error::AllocatorOutOfSpace{}});
    EXPECT_TRUE(allocator.is_poisoned());
  }
  std::string all;
  for (const std::string& line : capture.lines()) all += line + "\n";
  EXPECT_NE(all.find("DEBUG wasm-heap: Wasm pages (17) are already at the maximum."), std::string::npos)
      << all;
  EXPECT_NE(
      all.find("DEBUG wasm-heap: Failed to grow memory from 1 pages to at least 5pages due to the maximum "
               "limit of 3 pages"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("ERROR wasm-heap: Failed to grow memory from 1 pages to 2 pages"), std::string::npos)
      << all;
  EXPECT_NE(all.find("DEBUG wasm-heap: allocator dropped: AllocationStats { bytes_allocated: 0"),
            std::string::npos)
      << all;
}

// Allocation and deallocation log under different targets, so a filter on one of them misses the
// other. The oversize warning comes from order_for_size itself and needs no allocator.
TEST(FreeingBump, LogsEachOperationAtTrace) {
  kex::log::LogCapture capture("trace");
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  std::uint32_t a = *allocator.alloc_block(memory, 8);
  ASSERT_TRUE(allocator.free_block(memory, a).has_value());
  (void)order_for_size(40000000);
  std::string all;
  for (const std::string& line : capture.lines()) all += line + "\n";
  EXPECT_NE(all.find("TRACE wasm-heap: after allocation: AllocationStats { bytes_allocated: 16,"),
            std::string::npos)
      << all;
  EXPECT_NE(
      all.find("TRACE kc_allocator::freeing_bump: after deallocation: AllocationStats { bytes_allocated: 0,"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("WARN wasm-heap: going to fail due to allocating 40000000"), std::string::npos) << all;
}

// An exception leaving free_block must poison as a returned error does, since the operation may
// have stopped halfway. Once reads work again the same free is still refused.
TEST(FreeingBump, APanicInsideAnOperationPoisons) {
  BufferMemory memory(1, std::nullopt);
  FreeingBumpAllocator allocator(0);
  std::uint32_t a = *allocator.alloc_block(memory, 8);
  memory.panic_on_read = true;
  EXPECT_THROW((void)allocator.free_block(memory, a), kex::Panic);
  memory.panic_on_read = false;
  EXPECT_EQ(allocator.free_block(memory, a).error(), kPoisoned);
}

// Offsets near 2^32 must end in out of space rather than wrap to low addresses. The header and
// block at 0xFFFFFFE0 are followed by a pair at 0xFFFFFFF0 that fills the space exactly, leaving
// the bump offset at 2^32, which 32 bits can't hold.
TEST(FreeingBump, NeverWrapsPastTheTopOfTheAddressSpace) {
  SparseFullMemory memory;
  {
    FreeingBumpAllocator allocator(0xFFFFFFF9);  // rounds up to 2^32
    EXPECT_EQ(allocator.alloc_block(memory, 1).error(),
              AllocatorError{allocator_error::AllocatorOutOfSpace{}});
  }
  FreeingBumpAllocator allocator(0xFFFFFFE0);
  EXPECT_EQ(*allocator.alloc_block(memory, 8), 0xFFFFFFE8u);
  EXPECT_EQ(*allocator.alloc_block(memory, 8), 0xFFFFFFF8u);  // ends exactly at 2^32
  EXPECT_EQ(allocator.alloc_block(memory, 8).error(), AllocatorError{allocator_error::AllocatorOutOfSpace{}});
  EXPECT_EQ(heap_word_range(0xFFFFFFFC, 8, std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(memory.read_heap_word(0xFFFFFFFC).error(), other("read out of heap bounds"));
}

// Random allocations and frees against a model of the allocator: LIFO lists
// per order, a bump offset, and the live blocks, which must never overlap.
TEST(FreeingBump, MatchesAModelOverRandomOperations) {
  // A fixed seed makes each run take the same steps, so a failure can be repeated.
  std::mt19937 random(20261218);
  BufferMemory memory(2, 64);
  const std::uint32_t heap_base = 4096;
  FreeingBumpAllocator allocator(heap_base);

  std::vector<std::vector<std::uint32_t>> model_lists(kOrderCount);
  std::uint64_t model_bump = heap_base;
  std::map<std::uint32_t, std::uint32_t> live;  // address -> order
  std::uint64_t allocated = 0, peak = 0, sum = 0;

  for (int step = 0; step < 20000; ++step) {
    // The emptiness check comes first, which also keeps the modulo by live.size() below from
    // dividing by zero.
    bool do_free = !live.empty() && random() % 2 == 0;
    if (do_free) {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      auto [address, order] = *it;
      ASSERT_TRUE(allocator.free_block(memory, address).has_value());
      // Pushed at the back and taken from the back, giving the last-in first-out order expected of
      // the allocator.
      model_lists[order].push_back(address);
      allocated -= (8u << order) + 8;
      live.erase(it);
    } else {
      // About a third of the sizes range up to 69999, reaching order 14, and the rest stay below
      // 600 so that small freed blocks are reused often.
      std::uint32_t size = random() % 3 == 0 ? random() % 70000 : random() % 600;
      std::uint32_t order = *order_for_size(size);
      std::uint64_t total = (std::uint64_t{8} << order) + 8;
      std::uint64_t expected;
      if (!model_lists[order].empty()) {
        expected = model_lists[order].back();
        model_lists[order].pop_back();
      } else {
        // Stops before asking for a block that can't fit, so the allocator is never driven out of
        // space and must end unpoisoned.
        if (model_bump + total > 64 * kPageSize) break;  // the model's memory is full
        expected = model_bump + 8;
        model_bump += total;
      }
      auto address = allocator.alloc_block(memory, size);
      ASSERT_TRUE(address.has_value()) << address.error().debug();
      ASSERT_EQ(*address, expected);
      // No overlap with the neighbours, headers included.
      auto next = live.lower_bound(*address);
      // The new address is not in live yet, so next is the first live block at or above it. The
      // added 8 is the header of next; a block handed out twice would give equal addresses and
      // fail here.
      if (next != live.end()) {
        ASSERT_LE(*address + (8u << order) + 8, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + (8u << prev->second) + 8, *address);
      }
      live[*address] = order;
      allocated += total;
      sum += total;
      peak = std::max(peak, allocated);
    }
    ASSERT_EQ(allocator.stats().bytes_allocated, allocated);
    ASSERT_EQ(allocator.stats().bytes_allocated_peak, peak);
    ASSERT_EQ(static_cast<std::uint64_t>(allocator.stats().bytes_allocated_sum), sum);
    // Only bump allocations raise this figure; reused and freed blocks leave it unchanged.
    ASSERT_EQ(allocator.stats().address_space_used, model_bump - heap_base);
  }
  EXPECT_FALSE(allocator.is_poisoned());
}

}  // namespace
}  // namespace kc_allocator
