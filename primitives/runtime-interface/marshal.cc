/*
 * Turns the raw numbers of a host call into host values and writes results back into guest memory.
 * Slice arguments go through read_slice, which has the context copy the bytes out, and the
 * decoders then work on that copy. Results take the opposite path: allocate a guest block, write
 * it, return its pointer. Failures travel back as error text, except for lists that do not decode,
 * which panic. No state is kept between calls.
 */
#include "primitives/runtime-interface/marshal.h"

#include "codec/tarno.h"
#include "support/debug.h"
#include "support/panic.h"

namespace kp_runtime_interface {
namespace {

// Because this never returns, the list readers can take the decoded value straight after their
// check.
[[noreturn]] void undecodable(const tarno::Error& error) {
  kex::panic("Wasm to host values are encoded correctly; qed: " + error.debug());
}

}  // namespace

std::string marshal_error(std::string_view error, std::string_view argument, std::string_view function,
                          std::string_view interface_name) {
  std::string out(error);
  out += ": could not marshal the '";
  out += argument;
  out += "' argument through the WASM FFI boundary while executing '";
  out += function;
  out += "' from interface '";
  out += interface_name;
  out += "'";
  return out;
}

kex::Result<Bytes, std::string> read_slice(HostCallContext& context, std::uint64_t raw) {
  const PointerAndLength slice = unpack_pointer_and_length(raw);
  return context.read_guest(slice.pointer, slice.length);
}

kex::Result<std::uint8_t, std::string> enum_byte(std::uint32_t raw, std::uint8_t variant_count) {
  // The test uses the low byte but the message prints the whole argument. With five variants,
  // 0x104 gives 4, while 0x105 fails and is reported as 261.
  const auto low = static_cast<std::uint8_t>(raw);
  if (low >= variant_count) return kex::Err("Invalid enum discriminant: " + std::to_string(raw));
  return low;
}

kex::Result<std::string, std::string> decode_guest_utf8(HostCallContext& context, std::uint64_t raw) {
  Bytes bytes = KEX_TRY(read_slice(context, raw));
  // check_utf8 returns the error it found, so a set result means invalid text. The position it
  // carries is not passed on.
  if (check_utf8(bytes)) return kex::Err(std::string("Invalid utf8 data provided"));
  return std::string(bytes.begin(), bytes.end());
}

kex::Result<std::optional<Bytes>, std::string> read_optional_bytes(HostCallContext& context,
                                                                   std::uint64_t raw) {
  const Bytes bytes = KEX_TRY(read_slice(context, raw));
  tarno::SliceInput input(bytes);
  // Two layers come back: the outer result says whether decoding worked, the inner optional is the
  // guest's own value. A lone 0x00 is thus a success holding nothing, while an empty slice is an
  // error.
  auto decoded = tarno::decode_option<Bytes>(input, [](auto& in) { return tarno::decode_byte_vec(in); });
  if (!decoded) return kex::Err("Could not decode value from wasm: " + decoded.error().display());
  return std::move(decoded).value();
}

kex::Result<std::vector<Bytes>, std::string> read_bytes_list(HostCallContext& context, std::uint64_t raw) {
  const Bytes bytes = KEX_TRY(read_slice(context, raw));
  tarno::SliceInput input(bytes);
  auto decoded = tarno::decode_seq<Bytes>(input, [](auto& in) { return tarno::decode_byte_vec(in); });
  // An empty slice ends up here too, since it lacks even the count; an empty list needs the byte
  // 0x00.
  if (!decoded) undecodable(decoded.error());
  return std::move(decoded).value();
}

kex::Result<std::vector<std::pair<Bytes, Bytes>>, std::string> read_pairs_list(HostCallContext& context,
                                                                               std::uint64_t raw) {
  const Bytes bytes = KEX_TRY(read_slice(context, raw));
  tarno::SliceInput input(bytes);
  auto decoded = tarno::decode_seq<std::pair<Bytes, Bytes>>(
      input, [](auto& in) -> tarno::DecodeResult<std::pair<Bytes, Bytes>> {
        auto key = tarno::decode_byte_vec(in);
        if (!key) return kex::Err(std::move(key).error());
        auto value = tarno::decode_byte_vec(in);
        if (!value) return kex::Err(std::move(value).error());
        return std::pair<Bytes, Bytes>(std::move(key).value(), std::move(value).value());
      });
  if (!decoded) undecodable(decoded.error());
  return std::move(decoded).value();
}

kex::Result<std::uint32_t, std::string> write_array_result(HostCallContext& context,
                                                           std::span<const std::uint8_t> bytes) {
  // A failed allocation returns here, before anything is written.
  const std::uint32_t pointer = KEX_TRY(context.allocate_guest(static_cast<std::uint32_t>(bytes.size())));
  KEX_TRY(context.write_guest(pointer, bytes));
  return pointer;
}

kex::Result<std::uint64_t, std::string> write_tarno_result(HostCallContext& context,
                                                           std::span<const std::uint8_t> encoded) {
  const auto length = static_cast<std::uint32_t>(encoded.size());
  const std::uint32_t pointer = KEX_TRY(context.allocate_guest(length));
  KEX_TRY(context.write_guest(pointer, encoded));
  // Three bytes placed at 0x100 come back as 0x0000000300000100.
  return pack_pointer_and_length(pointer, length);
}

}  // namespace kp_runtime_interface
