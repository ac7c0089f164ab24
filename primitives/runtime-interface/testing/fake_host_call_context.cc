/*
 * Stands in for a running guest: a byte vector serves as its memory, and an allocator works on
 * that same vector. Host functions use the bounds-checked reads, writes and allocations, which
 * report failures as error text. Tests prepare and inspect memory with put and peek, which bypass
 * those checks and the read log. Reads and allocation attempts are recorded so that tests can tell
 * what a call did before it failed.
 */
#include "primitives/runtime-interface/testing/fake_host_call_context.h"

#include <cstring>

namespace kp_runtime_interface::testing {

FakeHostCallContext::FakeHostCallContext(std::uint32_t pages, std::optional<std::uint32_t> maximum_pages,
                                         std::uint32_t heap_base)
    : allocator_(heap_base) {
  // Memory starts zeroed, and its size is always a whole number of pages, which page_count relies
  // on.
  memory_.bytes.assign(static_cast<std::size_t>(pages) * kc_allocator::kPageSize, 0);
  memory_.maximum = maximum_pages;
}

bool FakeHostCallContext::in_bounds(std::uint32_t address, std::uint64_t length) const {
  // The sum is made in 64 bits. In 32 bits, 0xFFFFFFFF + 1 would wrap to 0 and pass the check. An
  // end equal to the memory size is allowed.
  const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
  return end <= memory_.bytes.size();
}

kex::Result<std::vector<std::uint8_t>, std::string> FakeHostCallContext::read_guest(std::uint32_t address,
                                                                                    std::uint32_t length) {
  // Logged before the bounds check, so a failed read appears in the log too.
  reads_.push_back({address, length});
  // Checking first also means that a huge length is refused before a vector of that size is made.
  if (!in_bounds(address, length)) return kex::Err(std::string("Other: memory read is out of bounds"));
  const auto first = memory_.bytes.begin() + address;
  return std::vector<std::uint8_t>(first, first + length);
}

kex::Result<void, std::string> FakeHostCallContext::read_guest_into(std::uint32_t address,
                                                                    std::span<std::uint8_t> destination) {
  // Array reads go into the same log as slice reads, so the number of reads covers both kinds of
  // argument.
  reads_.push_back({address, destination.size()});
  if (!in_bounds(address, destination.size()))
    return kex::Err(std::string("Other: memory read is out of bounds"));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!destination.empty())
    std::memcpy(destination.data(), memory_.bytes.data() + address, destination.size());
  return {};
}

kex::Result<void, std::string> FakeHostCallContext::write_guest(std::uint32_t address,
                                                                std::span<const std::uint8_t> source) {
  if (!in_bounds(address, source.size()))
    return kex::Err(std::string("Other: memory write is out of bounds"));
  if (!source.empty()) std::memcpy(memory_.bytes.data() + address, source.data(), source.size());
  return {};
}

kex::Result<std::uint32_t, std::string> FakeHostCallContext::allocate_guest(std::uint32_t size) {
  // Counts attempts, including those the allocator refuses.
  ++allocations_;
  // The allocator is handed the memory on each call and reaches it through Memory's methods for
  // growing and for reading and writing heap words.
  auto block = allocator_.alloc_block(memory_, size);
  if (!block) return kex::Err(block.error().display());
  return *block;
}

kex::Result<void, std::string> FakeHostCallContext::free_guest(std::uint32_t address) {
  auto freed = allocator_.free_block(memory_, address);
  if (!freed) return kex::Err(freed.error().display());
  return {};
}

void FakeHostCallContext::set_panic_message(std::string_view message) {
  // Makes an owned copy, so the message outlives the buffer behind the view.
  panic_message_ = std::string(message);
}

// The caller must keep address + size within memory. The range is not reserved with the allocator,
// so inputs belong below the heap base.
std::uint64_t FakeHostCallContext::put(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(memory_.bytes.data() + address, bytes.data(), bytes.size());
  return static_cast<std::uint64_t>(bytes.size()) << 32 | address;
}

// The range must lie within memory here too.
Bytes FakeHostCallContext::peek(std::uint32_t address, std::uint32_t length) const {
  const auto first = memory_.bytes.begin() + address;
  return Bytes(first, first + length);
}

Bytes FakeHostCallContext::peek_slice(std::uint64_t packed) const {
  return peek(static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(packed >> 32));
}

std::uint32_t FakeHostCallContext::Memory::page_count() const {
  return static_cast<std::uint32_t>(bytes.size() / kc_allocator::kPageSize);
}

bool FakeHostCallContext::Memory::grow_heap_pages(std::uint32_t pages) {
  const std::uint64_t target = static_cast<std::uint64_t>(page_count()) + pages;
  // The limit applies to the resulting total: one page plus two under a maximum of two is refused,
  // and memory stays as it was.
  if (maximum && target > *maximum) return false;
  // 65536 pages are 4 GiB, all that a 32-bit address can reach.
  if (target > 65536) return false;
  // Old contents are kept and new pages are zero, but the vector may move, so pointers into it do
  // not survive growth.
  bytes.resize(target * kc_allocator::kPageSize, 0);
  return true;
}

kex::Result<std::uint64_t, kc_allocator::AllocatorError> FakeHostCallContext::Memory::read_heap_word(
    std::uint32_t offset) const {
  return kc_allocator::read_word_in(bytes, offset);
}

kex::Result<void, kc_allocator::AllocatorError> FakeHostCallContext::Memory::write_heap_word(
    std::uint32_t offset, std::uint64_t value) {
  return kc_allocator::write_word_in(bytes, offset, value);
}

}  // namespace kp_runtime_interface::testing
