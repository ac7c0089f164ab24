// Guest memory access on the engine: the store data of an executing
// instance, the host-side state of one guest call, and the HostCallContext
// that host functions get for one host call.
//
// The execution side fills ExecutorStoreData::memory once the instance
// exists, places a HostCallState (with a fresh allocator) in the store just
// before calling into the guest and takes it out just after. Outside that
// window the allocator operations and set_panic_message panic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/allocator/freeing_bump.h"
#include "client/allocator/heap_memory.h"
#include "client/executor/common/host_call_context.h"
#include "platform/engine/engine.h"
#include "support/result.h"

namespace kc_executor_jit {

// The target of the executor's own events.
inline constexpr std::string_view kExecutorLogTarget = "wasm-executor";

struct HostCallState {
  // Present while the guest runs; on loan only inside one allocator operation.
  std::unique_ptr<kc_allocator::FreeingBumpAllocator> allocator;
  std::optional<std::string> panic_message;
};

struct ExecutorStoreData final : kex::engine::StoreData {
  std::optional<kex::engine::Memory> memory;
  std::optional<kex::engine::Table> table;
  std::optional<HostCallState> host_state;
};

// The store data of a store the executor made. Panics on a store without it.
ExecutorStoreData& executor_store_data(kex::engine::Store& store);

// [offset, offset + length) when the sum does not overflow and is at most
// `size`; nothing otherwise.
struct GuestRange {
  std::uint64_t start;
  std::uint64_t end;
};
std::optional<GuestRange> bounded_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size);

// The allocator's view of the engine's linear memory. A growth the engine
// refuses is logged at error level (kExecutorLogTarget, "Failed to grow
// memory by {pages} pages: {the engine's error}") and reported as a failure.
class EngineHeapMemory final : public kc_allocator::HeapMemory {
 public:
  explicit EngineHeapMemory(kex::engine::Memory memory) : memory_(memory) {}

  std::uint32_t page_count() const override;
  std::optional<std::uint32_t> maximum_pages() const override;
  bool grow_heap_pages(std::uint32_t pages) override;
  kex::Result<std::uint64_t, kc_allocator::AllocatorError> read_heap_word(
      std::uint32_t offset) const override;
  kex::Result<void, kc_allocator::AllocatorError> write_heap_word(std::uint32_t offset,
                                                                  std::uint64_t value) override;

 private:
  kex::engine::Memory memory_;
};

// The context of one host call, over the calling instance's store. Every
// operation reads the memory's base and size afresh, since an allocation may
// grow it. Memory errors are "Other: memory read is out of bounds" and
// "Other: memory write is out of bounds"; allocator errors are the
// allocator's display texts. A missing memory, host-call state or allocator
// is a broken invariant and panics.
class EngineHostCallContext final : public kc_executor_common::HostCallContext {
 public:
  explicit EngineHostCallContext(kex::engine::Store& store) : store_(store) {}

  kex::Result<std::vector<std::uint8_t>, std::string> read_guest(std::uint32_t address,
                                                                 std::uint32_t length) override;
  kex::Result<void, std::string> read_guest_into(std::uint32_t address,
                                                 std::span<std::uint8_t> destination) override;
  kex::Result<void, std::string> write_guest(std::uint32_t address,
                                             std::span<const std::uint8_t> source) override;
  kex::Result<std::uint32_t, std::string> allocate_guest(std::uint32_t size) override;
  kex::Result<void, std::string> free_guest(std::uint32_t address) override;
  void set_panic_message(std::string_view message) override;

 private:
  template <class Operation>
  auto with_allocator(Operation operation);

  kex::engine::Store& store_;
};

// The texts of the memory errors, as the executor's Other errors display.
std::string memory_read_out_of_bounds_text();
std::string memory_write_out_of_bounds_text();

}  // namespace kc_executor_jit
