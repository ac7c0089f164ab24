// The program-wide replacements of the C allocation functions and of C++'s
// operator new and delete, all routed through the tracker. Linked into the
// forgeling program (and its tests) only.
#include <errno.h>
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "node/core/kex/forgeling/tracking_allocator.h"

using kex_forgeling::tracked_alloc;
using kex_forgeling::tracked_alloc_zeroed;
using kex_forgeling::tracked_dealloc;
using kex_forgeling::tracked_realloc;

namespace {
// The C functions ask for no alignment beyond what jemalloc's size classes give.
constexpr std::size_t kMallocAlign = 1;

// Zero is excluded first because the bit test alone would accept it. 8 & 7 is 0, so 8 passes; 12 &
// 11 is 8, so 12 does not.
bool is_power_of_two(std::size_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Follows the C++ rule for a failed operator new: call the installed new-handler and try again,
// and throw only when there is none. The handler is fetched anew each round because it may have
// replaced or removed itself.
void* new_or_throw(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = tracked_alloc(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  void* p = tracked_alloc(size, kMallocAlign);
  if (!p) errno = ENOMEM;
  return p;
}

void* calloc(std::size_t count, std::size_t size) {
  std::size_t total;
  // A wrapped product would yield a block far smaller than the caller expects: with a 64-bit
  // size_t, 2^32 elements of 2^32 bytes would wrap to 0.
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = tracked_alloc_zeroed(total, kMallocAlign);
  if (!p) errno = ENOMEM;
  return p;
}

void* realloc(void* memory, std::size_t size) {
  // A null result here means the block was freed, not that memory ran out, so errno is left alone.
  // A null pointer with size 0 does not enter this branch and goes to tracked_realloc.
  if (memory && size == 0) {
    tracked_dealloc(memory);
    return nullptr;
  }
  void* p = tracked_realloc(memory, kMallocAlign, size);
  if (!p) errno = ENOMEM;
  return p;
}

void free(void* memory) { tracked_dealloc(memory); }

// Failures are reported through the return value rather than by setting errno here, and the
// caller's pointer is written only on success.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  // Being a power of two is not enough: with 8-byte pointers an alignment of 4 is refused because
  // 4 % 8 is not 0.
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = tracked_alloc(size, alignment);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

// Unlike posix_memalign, it accepts powers of two smaller than a pointer and reports failure
// through errno.
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  void* p = tracked_alloc(size, alignment);
  if (!p) errno = ENOMEM;
  return p;
}

void* memalign(std::size_t alignment, std::size_t size) { return aligned_alloc(alignment, size); }
void* valloc(std::size_t size) {
  return aligned_alloc(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}
// Rounds the size up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192.
void* pvalloc(std::size_t size) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return aligned_alloc(page, (size + page - 1) / page * page);
}
// sallocx must not be given a null pointer, hence the test. The result is the block's real size,
// which can exceed the size asked for.
std::size_t malloc_usable_size(void* memory) { return memory ? sallocx(memory, 0) : 0; }

}  // extern "C"

// Plain new promises the default new alignment, so it is passed explicitly instead of
// kMallocAlign.
void* operator new(std::size_t size) { return new_or_throw(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new[](std::size_t size) { return new_or_throw(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
// A noexcept function cannot let bad_alloc out, so failure is returned as null and new_or_throw is
// not used.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tracked_alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tracked_alloc(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return new_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return new_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tracked_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return tracked_alloc(size, static_cast<std::size_t>(a));
}

// The size and alignment that some delete forms receive are dropped, since tracked_dealloc works
// from the pointer alone.
void operator delete(void* p) noexcept { tracked_dealloc(p); }
void operator delete[](void* p) noexcept { tracked_dealloc(p); }
void operator delete(void* p, std::size_t) noexcept { tracked_dealloc(p); }
void operator delete[](void* p, std::size_t) noexcept { tracked_dealloc(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tracked_dealloc(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tracked_dealloc(p); }
void operator delete(void* p, std::align_val_t) noexcept { tracked_dealloc(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tracked_dealloc(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tracked_dealloc(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { tracked_dealloc(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { tracked_dealloc(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { tracked_dealloc(p); }
