// Value conversions at the host-function boundary: how the raw WebAssembly
// numbers of a host call become host values and how results go back into the
// guest. The host-function entries (primitives/io) call these, one per
// argument in declaration order, and wrap a conversion's error text with
// `marshal_error`.
//
// A slice, text or TARNO argument arrives as one i64: the guest pointer in
// the low 32 bits, the length in bytes in the high 32 bits. An array argument
// is an i32 pointer to exactly N bytes. An array result is written into a
// fresh guest block and returned as its pointer; a TARNO result likewise,
// returned as (length << 32) | pointer. Result blocks belong to the guest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/executor/common/host_call_context.h"
#include "support/result.h"
#include "support/utf8.h"

namespace kp_runtime_interface {

using Bytes = std::vector<std::uint8_t>;
using kc_executor_common::HostCallContext;

struct PointerAndLength {
  std::uint32_t pointer;
  std::uint32_t length;
};

constexpr PointerAndLength unpack_pointer_and_length(std::uint64_t raw) {
  return PointerAndLength{static_cast<std::uint32_t>(raw), static_cast<std::uint32_t>(raw >> 32)};
}
constexpr std::uint64_t pack_pointer_and_length(std::uint32_t pointer, std::uint32_t length) {
  return static_cast<std::uint64_t>(length) << 32 | pointer;
}

// The text returned when an argument cannot be converted: the conversion's
// own error, then ": could not marshal the '<argument>' argument through the
// WASM FFI boundary while executing '<function>' from interface
// '<interface>'".
std::string marshal_error(std::string_view error, std::string_view argument, std::string_view function,
                          std::string_view interface_name);

// ---- arguments ----

// A slice: an owned copy of the guest bytes (empty for length 0; the pointer
// must still lie within the memory).
kex::Result<Bytes, std::string> read_slice(HostCallContext& context, std::uint64_t raw);

// Exactly N bytes at `pointer`, copied into a fixed buffer.
template <std::size_t N>
kex::Result<std::array<std::uint8_t, N>, std::string> read_array(HostCallContext& context,
                                                                 std::uint32_t pointer) {
  std::array<std::uint8_t, N> out{};
  auto read = context.read_guest_into(pointer, out);
  if (!read) return kex::Err(std::move(read).error());
  return out;
}

// The low 8 bits of `raw` when they name one of `variant_count` variants;
// otherwise "Invalid enum discriminant: " and the whole argument in decimal
// (0x102 gives 258). Bits 8 to 31 are ignored.
kex::Result<std::uint8_t, std::string> enum_byte(std::uint32_t raw, std::uint8_t variant_count);

// Text: a slice that must be UTF-8 ("Invalid utf8 data provided").
kex::Result<std::string, std::string> decode_guest_utf8(HostCallContext& context, std::uint64_t raw);

// An optional byte string in TARNO from the start of the slice; a decode
// failure is "Could not decode value from wasm: " and the decoder's display
// form. Bytes after the value are ignored.
kex::Result<std::optional<Bytes>, std::string> read_optional_bytes(HostCallContext& context,
                                                                   std::uint64_t raw);

// A TARNO list of byte strings, or of (key, value) pairs, from the start of
// the slice. A failed read is an error; bytes that do not decode are a panic,
// "Wasm to host values are encoded correctly; qed: " and the decode error's
// debug form. Bytes after the list are ignored.
kex::Result<std::vector<Bytes>, std::string> read_bytes_list(HostCallContext& context, std::uint64_t raw);
kex::Result<std::vector<std::pair<Bytes, Bytes>>, std::string> read_pairs_list(HostCallContext& context,
                                                                               std::uint64_t raw);

// ---- results ----

// A guest block of exactly bytes.size() bytes holding `bytes`: its pointer.
// The allocation's or the write's error is returned unchanged.
kex::Result<std::uint32_t, std::string> write_array_result(HostCallContext& context,
                                                           std::span<const std::uint8_t> bytes);

// The same for an encoded TARNO value: (length << 32) | pointer.
kex::Result<std::uint64_t, std::string> write_tarno_result(HostCallContext& context,
                                                           std::span<const std::uint8_t> encoded);

// ---- UTF-8 ----

using kex::check_utf8;
using kex::Utf8Error;

}  // namespace kp_runtime_interface
