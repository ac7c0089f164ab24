// The errors of the guest heap allocator.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace kc_allocator {

namespace allocator_error {
struct RequestedAllocationTooLarge {
  bool operator==(const RequestedAllocationTooLarge&) const = default;
};
struct AllocatorOutOfSpace {
  bool operator==(const AllocatorOutOfSpace&) const = default;
};
struct MemoryShrinked {
  bool operator==(const MemoryShrinked&) const = default;
};
struct Other {
  std::string_view text;  // a static text
  bool operator==(const Other&) const = default;
};
}  // namespace allocator_error

struct AllocatorError {
  std::variant<allocator_error::RequestedAllocationTooLarge, allocator_error::AllocatorOutOfSpace,
               allocator_error::MemoryShrinked, allocator_error::Other>
      kind;

  // "Requested allocation size is too large", "Allocator ran out of space",
  // "Shrinking of the underlying memory is observed", "Other: " and the text.
  std::string display() const;
  // The variant's name, Other with its text quoted: `Other("invalid order")`.
  std::string debug() const;

  static AllocatorError other(std::string_view text) { return AllocatorError{allocator_error::Other{text}}; }
  bool operator==(const AllocatorError&) const = default;
};

}  // namespace kc_allocator
