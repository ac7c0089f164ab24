// HostCallContext: how a host function reaches the guest during one host
// call. The marshalling layer of the host functions reads arguments, writes
// results and allocates result blocks only through these six operations; the
// executor implements them on the calling instance's store. A context is
// valid for one host call and owns nothing.
//
// Guest addresses are unsigned 32-bit offsets into the guest's linear memory,
// whose size can change between operations (an allocation may grow it), so
// each operation checks against the size at that moment. Error texts are the
// display forms of the executor's errors: "Other: memory read is out of
// bounds", "Other: memory write is out of bounds", or the allocator's error
// ("Allocator ran out of space", ...).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kc_executor_common {

class HostCallContext {
 public:
  virtual ~HostCallContext() = default;

  // A new buffer holding `length` bytes of guest memory from `address`. The
  // range is checked against the memory before the buffer is allocated, so a
  // length the memory cannot hold fails without allocating.
  virtual kex::Result<std::vector<std::uint8_t>, std::string> read_guest(std::uint32_t address,
                                                                         std::uint32_t length) = 0;

  // Fills `destination` from guest memory at `address`; nothing is copied
  // when the range leaves the memory. A range ending exactly at the end of
  // memory is valid, and so is an empty one at any address up to the size.
  virtual kex::Result<void, std::string> read_guest_into(std::uint32_t address,
                                                         std::span<std::uint8_t> destination) = 0;

  // Copies `source` into guest memory at `address`, all or nothing.
  virtual kex::Result<void, std::string> write_guest(std::uint32_t address,
                                                     std::span<const std::uint8_t> source) = 0;

  // A guest heap block of at least `size` bytes, from the call's allocator.
  virtual kex::Result<std::uint32_t, std::string> allocate_guest(std::uint32_t size) = 0;

  // Frees a block handed out by allocate_guest.
  virtual kex::Result<void, std::string> free_guest(std::uint32_t address) = 0;

  // Records `message` as the call's panic message, replacing an earlier one.
  virtual void set_panic_message(std::string_view message) = 0;
};

}  // namespace kc_executor_common
