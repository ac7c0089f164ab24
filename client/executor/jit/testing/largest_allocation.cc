// Apart from the tests, so that the compiler does not pair the malloc inside
// with inlined deletes there.
#include "client/executor/jit/testing/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KEX_JIT_TRACK_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEX_JIT_TRACK_ALLOCATIONS 0
#endif
#endif
#ifndef KEX_JIT_TRACK_ALLOCATIONS
#define KEX_JIT_TRACK_ALLOCATIONS 1
#endif

namespace {
// Constant-initialised, so allocations made during static initialisation can already use it.
std::atomic<std::size_t> g_largest{0};
}  // namespace

namespace kc_executor_jit::testing {

bool largest_allocation_tracked() { return KEX_JIT_TRACK_ALLOCATIONS != 0; }
void reset_largest_allocation() { g_largest.store(0, std::memory_order_relaxed); }
std::size_t largest_allocation() { return g_largest.load(std::memory_order_relaxed); }

}  // namespace kc_executor_jit::testing

#if KEX_JIT_TRACK_ALLOCATIONS
// The size is recorded before allocating, so a request that then fails counts too.
void* operator new(std::size_t size) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: with size 100 and seen 50, another thread's 200 ends the loop
  // and stays the maximum.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would be taken for exhausted memory.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Has to use free, since the replaced operator new takes its memory from malloc.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif
