/*
 * Turns an AllocatorError into text, either as a sentence or in debug form, by visiting its
 * variant. Both visitors test the three empty alternatives by type and leave Other to the final
 * else, which reads `text`; a new alternative without that member therefore stops the build until
 * it gets a branch of its own.
 */
#include "client/allocator/allocator_error.h"

#include <type_traits>

#include "support/debug.h"

namespace kc_allocator {

std::string AllocatorError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, allocator_error::RequestedAllocationTooLarge>) {
          return "Requested allocation size is too large";
        } else if constexpr (std::is_same_v<V, allocator_error::AllocatorOutOfSpace>) {
          return "Allocator ran out of space";
        } else if constexpr (std::is_same_v<V, allocator_error::MemoryShrinked>) {
          return "Shrinking of the underlying memory is observed";
        } else {
          return "Other: " + std::string(v.text);
        }
      },
      kind);
}

std::string AllocatorError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, allocator_error::RequestedAllocationTooLarge>) {
          return "RequestedAllocationTooLarge";
        } else if constexpr (std::is_same_v<V, allocator_error::AllocatorOutOfSpace>) {
          return "AllocatorOutOfSpace";
        } else if constexpr (std::is_same_v<V, allocator_error::MemoryShrinked>) {
          return "MemoryShrinked";
        } else {
          // Quoted here, while display() appends the same text as it is.
          return kex::debug_tuple("Other", {kex::debug_quote(v.text)});
        }
      },
      kind);
}

}  // namespace kc_allocator
