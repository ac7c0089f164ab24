/*
 * Counts the bytes jemalloc serves and enforces an optional limit on them. Allocation and growth
 * are booked through account() before jemalloc is called, so a request over the limit is stopped
 * before it takes memory; releases are subtracted by the block's real size. All counters sit in
 * one global behind a spin lock, which needs no memory of its own and so works inside malloc.
 */
#include "node/core/kex/forgeling/tracking_allocator.h"

#include <jemalloc/jemalloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>

namespace kex_forgeling {
namespace {

// The one global of this allocator: zero-initialised before any code runs.
// Every field is guarded by `lock`.
struct AllocationTracker {
  std::atomic<std::uint8_t> lock{0};
  // Signed, because freeing a block allocated before arming takes the count below zero.
  std::int64_t current = 0;
  std::int64_t peak = 0;
  std::int64_t limit = 0;
  int reply_fd = -1;  // the failure handler's descriptor; -1 when none
};
constinit AllocationTracker g_tracker;

void acquire() noexcept {
  for (;;) {
    // Reset on every try, because a failed exchange overwrites it with the value found. The inner
    // loop only reads, which spares the cache line until the lock looks free.
    std::uint8_t expected = 0;
    if (g_tracker.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
      return;
    while (g_tracker.lock.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
}
void release() noexcept { g_tracker.lock.store(0, std::memory_order_release); }

// Sends the fixed reply and ends the process. Runs with the lock held, so it
// must neither allocate nor release memory.
[[noreturn]] void oom_reply(int fd) noexcept {
  ::syscall(SYS_write, fd, kOutOfMemoryFrame, sizeof kOutOfMemoryFrame);
  ::syscall(SYS_close, fd);
  // exit_group ends every thread, not just the caller; the loop keeps the promise not to return.
  for (;;) ::syscall(SYS_exit_group, 1);
}

// Adds `delta` bytes; false when that refuses the allocation.
bool account(std::int64_t delta) noexcept {
  acquire();
  g_tracker.current += delta;
  if (g_tracker.peak < g_tracker.current) g_tracker.peak = g_tracker.current;
  // The comparison is strict: with a limit of 16384, four blocks of 4096 pass and one more byte
  // exceeds it.
  if (g_tracker.limit != 0 && g_tracker.peak > g_tracker.limit) {
    // The lock stays held to the end, so other threads block at their next count and cannot send a
    // second frame.
    if (g_tracker.reply_fd >= 0) oom_reply(g_tracker.reply_fd);
    release();
    return false;
  }
  release();
  return true;
}

int align_flags(std::size_t size, std::size_t alignment) noexcept {
  return internal::jemalloc_align_flags(size, alignment);
}

// Asks jemalloc what a request would occupy without allocating: 100 bytes with no flags count as
// 112. Size 0 is undefined for nallocx, so it is treated as 1, as in the allocation calls.
std::int64_t size_class(std::size_t size, int flags) noexcept {
  return static_cast<std::int64_t>(nallocx(size == 0 ? 1 : size, flags));
}

}  // namespace

int internal::jemalloc_align_flags(std::size_t size, std::size_t alignment) noexcept {
  if (alignment <= 16 && alignment <= size) return 0;
  // The alignment must be a power of two; counting trailing zeros then gives its logarithm, 5 for
  // 32.
  return MALLOCX_LG_ALIGN(std::countr_zero(alignment));
}

void* tracked_alloc(std::size_t size, std::size_t alignment) noexcept {
  int flags = align_flags(size, alignment);
  if (!account(size_class(size, flags))) return nullptr;
  return mallocx(size == 0 ? 1 : size, flags);
}

void* tracked_alloc_zeroed(std::size_t size, std::size_t alignment) noexcept {
  int flags = align_flags(size, alignment);
  if (!account(size_class(size, flags))) return nullptr;
  // The zeroing flag is left out of the count because it does not change the size class.
  return mallocx(size == 0 ? 1 : size, flags | MALLOCX_ZERO);
}

void* tracked_realloc(void* memory, std::size_t alignment, std::size_t new_size) noexcept {
  if (!memory) return tracked_alloc(new_size, alignment);
  int flags = align_flags(new_size, alignment);
  // Read before rallocx, which may free the old block. Only the difference is booked: growing from
  // 100 to 10000 bytes at alignment 8 adds 10240 - 112 = 10128.
  std::int64_t old_class = static_cast<std::int64_t>(sallocx(memory, 0));
  if (!account(size_class(new_size, flags) - old_class)) return nullptr;
  void* moved = rallocx(memory, new_size == 0 ? 1 : new_size, flags);
  if (!moved) account(old_class - size_class(new_size, flags));  // the old block is still held
  return moved;
}

void tracked_dealloc(void* memory) noexcept {
  if (!memory) return;
  std::size_t held = sallocx(memory, 0);
  acquire();
  g_tracker.current -= static_cast<std::int64_t>(held);
  if (g_tracker.peak < g_tracker.current) g_tracker.peak = g_tracker.current;
  release();
  // The size class alone identifies the block: no alignment flag is needed.
  sdallocx(memory, held, 0);
}

void arm_allocation_limit(int reply_fd, std::int64_t limit) noexcept {
  acquire();
  // All four fields change under one lock hold, so no thread can test an old peak against the new
  // limit.
  g_tracker.current = 0;
  g_tracker.peak = 0;
  g_tracker.limit = limit;
  g_tracker.reply_fd = reply_fd;
  release();
}

std::int64_t disarm_allocation_limit() noexcept {
  acquire();
  // Read in the same lock hold that clears the limit. The current count is left running.
  std::int64_t peak = g_tracker.peak;
  g_tracker.limit = 0;
  g_tracker.reply_fd = -1;
  release();
  return peak;
}

std::int64_t tracked_current() noexcept {
  acquire();
  std::int64_t v = g_tracker.current;
  release();
  return v;
}

std::int64_t tracked_peak() noexcept {
  acquire();
  std::int64_t v = g_tracker.peak;
  release();
  return v;
}

}  // namespace kex_forgeling
