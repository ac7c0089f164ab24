// The allocator interface: the guest's own use of its heap. A failure is a
// panic, which ends the guest's call with a trap.
#include <string>

#include "primitives/io/internal/bodies.h"
#include "support/panic.h"

namespace kp_io::allocator {

void free_version_1(kc_executor_common::HostCallContext& context, std::uint32_t ptr) {
  auto freed = context.free_guest(ptr);
  if (!freed) kex::panic("Failed to deallocate memory: \"" + freed.error() + "\"");
}

std::uint32_t malloc_version_1(kc_executor_common::HostCallContext& context, std::uint32_t size) {
  auto block = context.allocate_guest(size);
  if (!block) kex::panic("Failed to allocate memory: \"" + block.error() + "\"");
  return *block;
}

}  // namespace kp_io::allocator
