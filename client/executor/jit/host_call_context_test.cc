/*
 * Exercises EngineHostCallContext and bounded_range against a real engine memory. The fixture
 * leaves the store as it is before a guest call, with a memory but no host-call state, so tests
 * that allocate or set a panic message first call start_guest_call. Memory is filled and inspected
 * directly through the store data, which lets the checks see effects independently of the
 * context's own reads and writes.
 */
#include "client/executor/jit/host_call_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/executor/jit/testing/largest_allocation.h"
#include "support/panic.h"

namespace kc_executor_jit {
namespace {

constexpr std::uint32_t kPage = 65536;

// A store with the executor's data and a memory of one page (at most four),
// as an instance leaves it before the guest is called.
class HostCallContextTest : public ::testing::Test {
 protected:
  HostCallContextTest()
      : engine_(kex::engine::Engine::create(kex::engine::Config{}).value()),
        store_(engine_, std::make_unique<ExecutorStoreData>()) {
    // One page to start with leaves room to grow by three, which the allocation test relies on.
    auto memory = store_.create_memory(kex::engine::Limits{1, 4});
    data().memory = memory.value();
  }

  ExecutorStoreData& data() { return executor_store_data(store_); }
  kex::engine::Memory memory() { return *data().memory; }
  // Installs a fresh allocator and no panic message, replacing any earlier state.
  void start_guest_call(std::uint32_t heap_base) {
    data().host_state.emplace(
        HostCallState{std::make_unique<kc_allocator::FreeingBumpAllocator>(heap_base), {}});
  }

  // Must stay declared before store_: members are initialised in declaration order, and the store
  // is built from the engine.
  kex::engine::Engine engine_;
  kex::engine::Store store_;
};

TEST_F(HostCallContextTest, ReadsAreCheckedAgainstTheCurrentSize) {
  memory().data()[kPage - 4] = 0xAB;
  EngineHostCallContext context(store_);
  struct Case {
    std::uint32_t address;
    std::uint32_t length;
    bool fits;
  };
  // Start 65533 plus 4 is 65537, one past the page. 0xFFFFFFFF plus 2 would wrap to 1 in 32 bits
  // and seem to fit, so it shows that the sum is made in 64 bits. Empty reads pass at 65536 and
  // fail at 65537.
  const Case cases[] = {
      {kPage - 4, 4, true},  {kPage - 3, 4, false},  {kPage, 0, true},
      {kPage + 1, 0, false}, {0xFFFFFFFF, 2, false}, {0, kPage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.address << "+" << c.length);
    auto read = context.read_guest(c.address, c.length);
    if (c.fits) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->size(), c.length);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "Other: memory read is out of bounds");
    }
  }
  EXPECT_EQ(context.read_guest(kPage - 4, 1).value(), std::vector<std::uint8_t>{0xAB});
}

TEST_F(HostCallContextTest, AGuestLengthBeyondMemoryAllocatesNothing) {
  EngineHostCallContext context(store_);
  testing::reset_largest_allocation();
  auto read = context.read_guest(0, 0xFFFFFFFF);
  // Taken right after the read, before the assertions can allocate anything of their own.
  const std::size_t largest = testing::largest_allocation();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Other: memory read is out of bounds");
  // The size limit is tested only where allocations are tracked; the error is checked either way.
  if (testing::largest_allocation_tracked()) {
    EXPECT_LT(largest, std::size_t{4096});
  }
}

TEST_F(HostCallContextTest, AWritePastTheEndChangesNothing) {
  EngineHostCallContext context(store_);
  const std::vector<std::uint8_t> bytes(8, 0x5A);
  // Eight bytes from 65532 would end at 65540. The first four would fit, so the loop below proves
  // that not even those were written.
  auto written = context.write_guest(kPage - 4, bytes);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Other: memory write is out of bounds");
  for (std::uint32_t i = kPage - 4; i < kPage; ++i) EXPECT_EQ(memory().data()[i], 0) << i;

  ASSERT_TRUE(context.write_guest(kPage - 8, bytes).has_value());
  EXPECT_EQ(context.read_guest(kPage - 8, 8).value(), bytes);
  // An empty write at the very end is in range and copies nothing.
  ASSERT_TRUE(context.write_guest(kPage, {}).has_value());
}

TEST_F(HostCallContextTest, AllocationsGrowTheMemoryAndReadsFollow) {
  start_guest_call(1024);
  EngineHostCallContext context(store_);
  // A full page cannot fit above heap base 1024 in a one-page memory, so this request forces a
  // growth.
  auto block = context.allocate_guest(kPage);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_GT(memory().pages(), 1u);
  EXPECT_TRUE(context.read_guest(*block, kPage).has_value());
  EXPECT_TRUE(context.free_guest(*block).has_value());
  // The allocator is back in the state after every operation.
  EXPECT_NE(data().host_state->allocator, nullptr);
}

TEST_F(HostCallContextTest, AFailedAllocationPoisonsTheAllocator) {
  start_guest_call(1024);
  EngineHostCallContext context(store_);
  // One byte more than 32 MiB, refused for its size.
  auto too_large = context.allocate_guest(32 * 1024 * 1024 + 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "Requested allocation size is too large");
  // A small request now fails too, because of the earlier failure and not its own size.
  auto next = context.allocate_guest(8);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "Other: the allocator has been poisoned");
  ASSERT_NE(data().host_state->allocator, nullptr);
  EXPECT_TRUE(data().host_state->allocator->is_poisoned());
}

TEST_F(HostCallContextTest, BrokenInvariantsPanic) {
  // Each stage breaks one more invariant, in an order that lets the intended check fire first. The
  // fixture has memory but no host state.
  EngineHostCallContext context(store_);
  try {
    (void)context.allocate_guest(8);
    FAIL() << "no panic";
  } catch (const kex::Panic& panic) {
    EXPECT_EQ(panic.text(), "host state is not empty when calling a function in wasm; qed");
  }
  // A default state is present but holds a null allocator, so the state check passes and the
  // allocator check panics.
  data().host_state.emplace();
  try {
    (void)context.free_guest(8);
    FAIL() << "no panic";
  } catch (const kex::Panic& panic) {
    EXPECT_EQ(panic.text(), "allocator is not empty when calling a function in wasm; qed");
  }
  // Reading needs no host state, so only the missing memory can cause this panic.
  data().memory.reset();
  try {
    (void)context.read_guest(0, 1);
    FAIL() << "no panic";
  } catch (const kex::Panic& panic) {
    EXPECT_EQ(panic.text(), "memory is always set; qed");
  }
}

TEST_F(HostCallContextTest, ThePanicMessageKeepsTheLastText) {
  start_guest_call(1024);
  EngineHostCallContext context(store_);
  context.set_panic_message("first");
  context.set_panic_message("second");
  EXPECT_EQ(data().host_state->panic_message, "second");
}

TEST(BoundedRange, StopsAtOverflowAndSize) {
  EXPECT_TRUE(bounded_range(10, 6, 16).has_value());
  EXPECT_FALSE(bounded_range(10, 7, 16).has_value());
  // The sum wraps to 1, which is below the size; only the overflow test rejects it.
  EXPECT_FALSE(bounded_range(UINT64_MAX, 2, UINT64_MAX).has_value());
  EXPECT_EQ(bounded_range(16, 0, 16)->end, 16u);
}

}  // namespace
}  // namespace kc_executor_jit
