// forgeling's process-wide allocator: every heap allocation of the program,
// C++ `new` and the C `malloc` family alike, passes through the tracker on its
// way to jemalloc, so a preparation job can report its peak and can be stopped
// when the memory it holds at one time exceeds a limit.
//
// The tracker counts the size class jemalloc actually serves for each request,
// so that releases whose size the caller does not pass (free, unsized delete)
// balance their allocation exactly.
//
// Only the forgeling program links the overrides (`kex_tracking_allocator`);
// without them these functions still work but see only what calls them
// directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kex_forgeling {

// The fixed reply of a job whose allocation was refused: a frame of length 2
// holding Err(OutOfMemory).
inline constexpr std::uint8_t kOutOfMemoryFrame[10] = {0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x08};

void* tracked_alloc(std::size_t size, std::size_t alignment) noexcept;
void* tracked_alloc_zeroed(std::size_t size, std::size_t alignment) noexcept;
void* tracked_realloc(void* memory, std::size_t alignment, std::size_t new_size) noexcept;
// Releases with jemalloc's sized release, the size being the block's size class.
void tracked_dealloc(void* memory) noexcept;

// From now on the counters start at 0, and an allocation that raises the peak
// above `limit` bytes (0: no limit) writes kOutOfMemoryFrame to
// `reply_fd`, closes it and ends the process with status 1, using raw system
// calls only.
void arm_allocation_limit(int reply_fd, std::int64_t limit) noexcept;
// Clears the limit and returns the peak since arming.
std::int64_t disarm_allocation_limit() noexcept;

// The counters, for tests: bytes held since arming, and the peak.
std::int64_t tracked_current() noexcept;
std::int64_t tracked_peak() noexcept;

namespace internal {
// jemalloc's flags for a request: 0 when the alignment is at most 16 and at
// most the size, otherwise the flag asking for that alignment.
int jemalloc_align_flags(std::size_t size, std::size_t alignment) noexcept;
}  // namespace internal

}  // namespace kex_forgeling
