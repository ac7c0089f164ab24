/*
 * Gives host functions bounds-checked access to the running guest's linear memory and its heap
 * allocator, all reached through the store's ExecutorStoreData. Reads and writes fetch the memory,
 * test the range and copy only once it fits. Allocation and freeing borrow the allocator from the
 * host-call state, run it over an EngineHeapMemory and put it back. Bad guest input comes back as
 * an error text, while missing store data, memory, state or allocator panics.
 */
#include "client/executor/jit/host_call_context.h"

#include <cstring>

#include "client/executor/common/error.h"
#include "platform/log/log.h"
#include "support/panic.h"

namespace kc_executor_jit {
namespace {

constexpr char kMemoryIsSet[] = "memory is always set; qed";
constexpr char kHostStateIsSet[] = "host state is not empty when calling a function in wasm; qed";
constexpr char kAllocatorIsSet[] = "allocator is not empty when calling a function in wasm; qed";

// Returned by value, yet a copy still refers to the same linear memory: bytes written through one
// are seen through the next.
kex::engine::Memory guest_memory(kex::engine::Store& store) {
  auto& data = executor_store_data(store);
  if (!data.memory) kex::panic(kMemoryIsSet);
  return *data.memory;
}

HostCallState& host_state(kex::engine::Store& store) {
  auto& data = executor_store_data(store);
  if (!data.host_state) kex::panic(kHostStateIsSet);
  return *data.host_state;
}

std::string other_text(std::string text) {
  return kc_executor_common::ExecutionError{kc_executor_common::execution_error::Other{std::move(text)}}
      .display();
}

// The span fixes base and size at this moment, so it must not be kept across a growth of the
// memory.
std::span<std::uint8_t> memory_bytes(const kex::engine::Memory& memory) {
  return {memory.data(), static_cast<std::size_t>(memory.size_bytes())};
}

}  // namespace

ExecutorStoreData& executor_store_data(kex::engine::Store& store) {
  // The cast also yields null when the store holds a different StoreData type, so one test covers
  // both absent and foreign data.
  auto* data = dynamic_cast<ExecutorStoreData*>(store.data());
  if (data == nullptr) kex::panic("the store carries no executor data");
  return *data;
}

// With size 16, offset 10 and length 6 end at 16 and pass; length 7 ends at 17 and fails. An empty
// range may start at the size itself but not beyond it. The overflow test is needed because a
// wrapped sum would be small and pass the size comparison.
std::optional<GuestRange> bounded_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end) || end > size) return std::nullopt;
  return GuestRange{offset, end};
}

std::string memory_read_out_of_bounds_text() { return other_text("memory read is out of bounds"); }
std::string memory_write_out_of_bounds_text() { return other_text("memory write is out of bounds"); }

// --- EngineHeapMemory ---------------------------------------------------------

std::uint32_t EngineHeapMemory::page_count() const { return memory_.pages(); }

std::optional<std::uint32_t> EngineHeapMemory::maximum_pages() const { return memory_.limits().max; }

// The engine's error goes no further than the log; the allocator learns only that growth failed.
bool EngineHeapMemory::grow_heap_pages(std::uint32_t pages) {
  auto grown = memory_.grow(pages);
  if (grown) return true;
  KEX_ERROR(kExecutorLogTarget,
            "Failed to grow memory by " + std::to_string(pages) + " pages: " + grown.error().display());
  return false;
}

kex::Result<std::uint64_t, kc_allocator::AllocatorError> EngineHeapMemory::read_heap_word(
    std::uint32_t offset) const {
  // The byte view is rebuilt for each word, since the allocator may grow the memory between two
  // accesses through the same object.
  return kc_allocator::read_word_in(memory_bytes(memory_), offset);
}

kex::Result<void, kc_allocator::AllocatorError> EngineHeapMemory::write_heap_word(std::uint32_t offset,
                                                                                  std::uint64_t value) {
  return kc_allocator::write_word_in(memory_bytes(memory_), offset, value);
}

// --- EngineHostCallContext -----------------------------------------------------

kex::Result<std::vector<std::uint8_t>, std::string> EngineHostCallContext::read_guest(std::uint32_t address,
                                                                                      std::uint32_t length) {
  // Checked before the buffer exists: a guest length is not a reason to
  // allocate up to 4 GiB on the host.
  if (!bounded_range(address, length, guest_memory(store_).size_bytes()))
    return kex::Err(memory_read_out_of_bounds_text());
  // By now the length is known to fit in guest memory, which bounds the allocation. The call below
  // repeats the range check, so it stays correct when used directly.
  std::vector<std::uint8_t> buffer(length);
  KEX_TRY(read_guest_into(address, buffer));
  return buffer;
}

kex::Result<void, std::string> EngineHostCallContext::read_guest_into(std::uint32_t address,
                                                                      std::span<std::uint8_t> destination) {
  const kex::engine::Memory memory = guest_memory(store_);
  auto range = bounded_range(address, destination.size(), memory.size_bytes());
  if (!range) return kex::Err(memory_read_out_of_bounds_text());
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!destination.empty()) std::memcpy(destination.data(), memory.data() + range->start, destination.size());
  return {};
}

kex::Result<void, std::string> EngineHostCallContext::write_guest(std::uint32_t address,
                                                                  std::span<const std::uint8_t> source) {
  const kex::engine::Memory memory = guest_memory(store_);
  auto range = bounded_range(address, source.size(), memory.size_bytes());
  // The whole range is refused before any byte is copied, so a failed write leaves guest memory
  // unchanged.
  if (!range) return kex::Err(memory_write_out_of_bounds_text());
  if (!source.empty()) std::memcpy(memory.data() + range->start, source.data(), source.size());
  return {};
}

// Lends the allocator to one operation and returns that operation's result. The guest memory is
// fetched first, so if it is missing the panic comes while the allocator is still in the state.
template <class Operation>
auto EngineHostCallContext::with_allocator(Operation operation) {
  const kex::engine::Memory memory = guest_memory(store_);
  // Moving out leaves a null pointer behind, so a nested allocator operation would panic instead
  // of sharing the allocator.
  std::unique_ptr<kc_allocator::FreeingBumpAllocator> allocator = std::move(host_state(store_).allocator);
  if (!allocator) kex::panic(kAllocatorIsSet);
  EngineHeapMemory heap(memory);
  auto result = operation(*allocator, heap);
  // Back in the state whatever the outcome: a failed allocator is poisoned
  // and fails every later operation of the call.
  host_state(store_).allocator = std::move(allocator);
  return result;
}

kex::Result<std::uint32_t, std::string> EngineHostCallContext::allocate_guest(std::uint32_t size) {
  auto block = with_allocator([size](kc_allocator::FreeingBumpAllocator& allocator, EngineHeapMemory& heap) {
    return allocator.alloc_block(heap, size);
  });
  // Callers get text only; the typed allocator error ends here.
  if (!block) return kex::Err(block.error().display());
  return *block;
}

kex::Result<void, std::string> EngineHostCallContext::free_guest(std::uint32_t address) {
  auto freed =
      with_allocator([address](kc_allocator::FreeingBumpAllocator& allocator, EngineHeapMemory& heap) {
        return allocator.free_block(heap, address);
      });
  if (!freed) return kex::Err(freed.error().display());
  return {};
}

// A later message replaces an earlier one. Needs the host-call state but not the allocator.
void EngineHostCallContext::set_panic_message(std::string_view message) {
  host_state(store_).panic_message = std::string(message);
}

}  // namespace kc_executor_jit
