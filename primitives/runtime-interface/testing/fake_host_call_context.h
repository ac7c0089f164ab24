// A HostCallContext over a plain byte buffer, for tests of the host
// functions: guest memory is a growable vector of 64 KiB pages, the guest
// heap is the real freeing-bump allocator placed at `heap_base`, and every
// read is recorded so that a test can tell which arguments were read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/allocator/freeing_bump.h"
#include "client/allocator/heap_memory.h"
#include "client/executor/common/host_call_context.h"

namespace kp_runtime_interface::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeHostCallContext final : public kc_executor_common::HostCallContext {
 public:
  struct Access {
    std::uint32_t address;
    std::uint64_t length;
    bool operator==(const Access&) const = default;
  };

  // `pages` of zeroed memory, growable up to `maximum_pages` (unbounded when
  // absent); the heap starts at `heap_base`. Test data goes below it.
  explicit FakeHostCallContext(std::uint32_t pages = 2,
                               std::optional<std::uint32_t> maximum_pages = std::nullopt,
                               std::uint32_t heap_base = 32768);

  kex::Result<std::vector<std::uint8_t>, std::string> read_guest(std::uint32_t address,
                                                                 std::uint32_t length) override;
  kex::Result<void, std::string> read_guest_into(std::uint32_t address,
                                                 std::span<std::uint8_t> destination) override;
  kex::Result<void, std::string> write_guest(std::uint32_t address,
                                             std::span<const std::uint8_t> source) override;
  kex::Result<std::uint32_t, std::string> allocate_guest(std::uint32_t size) override;
  kex::Result<void, std::string> free_guest(std::uint32_t address) override;
  void set_panic_message(std::string_view message) override;

  // Test side: copies `bytes` to `address` and returns the packed slice
  // (length << 32 | address).
  std::uint64_t put(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // The bytes at [address, address + length), without recording a read.
  Bytes peek(std::uint32_t address, std::uint32_t length) const;
  // The bytes of a packed slice or TARNO result.
  Bytes peek_slice(std::uint64_t packed) const;

  std::uint64_t memory_size() const { return memory_.bytes.size(); }
  // Reads of guest memory in call order (read_guest and read_guest_into).
  const std::vector<Access>& reads() const { return reads_; }
  void clear_reads() { reads_.clear(); }
  std::uint32_t allocations() const { return allocations_; }
  const std::optional<std::string>& panic_message() const { return panic_message_; }
  const kc_allocator::FreeingBumpAllocator& allocator() const { return allocator_; }

 private:
  struct Memory final : kc_allocator::HeapMemory {
    Bytes bytes;
    std::optional<std::uint32_t> maximum;
    std::uint32_t page_count() const override;
    std::optional<std::uint32_t> maximum_pages() const override { return maximum; }
    bool grow_heap_pages(std::uint32_t pages) override;
    kex::Result<std::uint64_t, kc_allocator::AllocatorError> read_heap_word(
        std::uint32_t offset) const override;
    kex::Result<void, kc_allocator::AllocatorError> write_heap_word(std::uint32_t offset,
                                                                    std::uint64_t value) override;
  };

  bool in_bounds(std::uint32_t address, std::uint64_t length) const;

  Memory memory_;
  kc_allocator::FreeingBumpAllocator allocator_;
  std::vector<Access> reads_;
  std::uint32_t allocations_ = 0;
  std::optional<std::string> panic_message_;
};

}  // namespace kp_runtime_interface::testing
