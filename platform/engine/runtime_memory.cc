// Linear memory: an 8 GiB + 64 KiB reservation of which the accessible
// part grows by changing its protection.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "platform/engine/engine.h"
#include "platform/engine/internal/runtime_state.h"

namespace kex::engine {
namespace {

// 4 GiB of addresses, 4 GiB of offsets, and a page for the access width.
constexpr std::uint64_t kReservation = (std::uint64_t{1} << 33) + 65536;
// The WebAssembly page, the unit of limits and growth, not the system's page size.
constexpr std::uint64_t kPage = 65536;

}  // namespace

MemoryState::~MemoryState() {
  // Null when reserving failed in create. The whole range is released, accessible or not.
  if (reservation != nullptr) munmap(reservation, kReservation);
}

Result<std::unique_ptr<MemoryState>, Error> MemoryState::create(Limits limits) {
  auto state = std::make_unique<MemoryState>();
  // No access and no swap reserved: this claims addresses, and grow makes pages usable later.
  void* p = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return Err(Error::text("cannot reserve linear memory: " + std::string(std::strerror(errno))));
  state->reservation = static_cast<std::uint8_t*>(p);
  state->limits = limits;
  state->vm.base = state->reservation;
  state->vm.size_bytes = 0;
  if (limits.min > 0) {
    auto grown = state->grow(limits.min);
    // The early return destroys `state`, which unmaps the reservation.
    if (!grown) return Err(Error::text(grow_failure_text(grown.error())));
  }
  return state;
}

std::string grow_failure_text(const GrowFailure& failure) {
  if (failure.beyond_maximum) return "memory cannot grow beyond its maximum";
  return internal::trap_code_text(internal::TrapCode::MemoryCommitFailed) + std::string(": ") +
         std::strerror(failure.os_error);
}

// Returns the page count from before the growth. Growing 2 pages by 3 opens 196608 bytes from
// offset 131072 and returns 2.
Result<std::uint32_t, GrowFailure> MemoryState::grow(std::uint32_t delta) {
  const std::uint64_t old_pages = vm.size_bytes / kPage;
  // 65536 pages of 64 KiB are 4 GiB, the most a 32-bit address reaches, and this applies even
  // without a declared maximum.
  const std::uint64_t max = std::min<std::uint64_t>(limits.max.value_or(65536), 65536);
  if (old_pages + delta > max) return Err(GrowFailure{true, 0});
  if (delta == 0) return static_cast<std::uint32_t>(old_pages);
  const std::uint64_t new_size = (old_pages + delta) * kPage;
  if (mprotect(reservation + vm.size_bytes, new_size - vm.size_bytes, PROT_READ | PROT_WRITE) != 0)
    return Err(GrowFailure{false, errno});
  // Updated after the protection change succeeded, so a failed growth leaves the memory as it was.
  vm.size_bytes = new_size;
  return static_cast<std::uint32_t>(old_pages);
}

std::uint8_t* Memory::data() const { return state_->vm.base; }
std::uint64_t Memory::size_bytes() const { return state_->vm.size_bytes; }
std::uint32_t Memory::pages() const { return static_cast<std::uint32_t>(state_->vm.size_bytes / kPage); }
// Reports the current size as the minimum, not the one the memory was created with.
Limits Memory::limits() const { return Limits{pages(), state_->limits.max}; }
Result<std::uint32_t, Error> Memory::grow(std::uint32_t delta) const {
  auto grown = state_->grow(delta);
  if (!grown) return Err(Error::text(grow_failure_text(grown.error())));
  return *grown;
}

Result<Memory, Error> Store::create_memory(Limits limits) {
  // The minimum is checked here, while a maximum above 65536 is accepted and capped in grow.
  if (limits.min > 65536 || (limits.max && *limits.max < limits.min))
    return Err(Error::text("invalid memory limits"));
  auto memory = KEX_TRY(MemoryState::create(limits));
  state_->memories.push_back(std::move(memory));
  return Memory(state_->memories.back().get());
}

}  // namespace kex::engine
