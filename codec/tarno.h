// TARNO: the binary encoding of every message that crosses a process boundary
// and of the structured values host functions exchange with validation code.
// Little-endian fixed-width integers, canonical compact integers, length-
// prefixed sequences, options and results as a leading 0/1 byte, enumerations
// as a one-byte variant index followed by the fields.
//
// Encoders append to an `Output`. Decoders read from any input type with
//   kex::Result<void, tarno::Error> read(std::span<std::uint8_t> into);
//   std::size_t remaining_len() const;
// (`SliceInput` is the usual one; the trie's node input is another), so that
// a shortage reports the input's own error text.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/duration.h"
#include "support/io_error.h"
#include "support/result.h"
#include "support/utf8.h"

namespace tarno {

using Output = std::vector<std::uint8_t>;

// A decode failure: a description and an optional cause, forming a chain from
// the outermost context to the innermost failure. Static descriptions are
// held without allocating.
class Error {
 public:
  explicit Error(const char* static_desc) : static_desc_(static_desc) {}
  explicit Error(std::string owned_desc) : owned_desc_(std::move(owned_desc)) {}

  // codec_error_chain: a new error with `desc`, caused by `cause`.
  static Error chain(Error cause, const char* desc) {
    Error e(desc);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  std::string_view desc() const { return static_desc_ ? std::string_view(static_desc_) : owned_desc_; }
  const Error* cause() const { return cause_.get(); }

  // codec_error_display: each description on its own line, causes indented by
  // one tab per level, ":" before each line break; one final line feed only
  // when the chain has a cause.
  std::string display() const;
  // `Error { cause: None, desc: "..." }` / `Error { cause: Some(Error { .. }), desc: ".." }`.
  std::string debug() const;

  bool operator==(const Error& o) const;

 private:
  const char* static_desc_ = nullptr;
  std::string owned_desc_;
  std::shared_ptr<const Error> cause_;
};

// codec_error_to_io_error: an already formatted text as an I/O error of kind Other.
inline kex::IoError to_io_error(std::string text) {
  return kex::IoError::custom(kex::IoErrorKind::Other, std::move(text));
}

template <class T>
using DecodeResult = kex::Result<T, Error>;

// Wraps the error of `r`, if any, in `desc`.
template <class T>
DecodeResult<T> context(DecodeResult<T> r, const char* desc) {
  if (r.has_value()) return r;
  return kex::Err(Error::chain(std::move(r).error(), desc));
}

template <class I>
concept Input = requires(I& in, const I& cin, std::span<std::uint8_t> s) {
  { in.read(s) } -> std::same_as<kex::Result<void, Error>>;
  { cin.remaining_len() } -> std::convertible_to<std::size_t>;
};

// A cursor over a byte slice.
class SliceInput {
 public:
  explicit SliceInput(std::span<const std::uint8_t> bytes) : data_(bytes) {}
  // tarno_read_bytes: exactly into.size() bytes or "Not enough data to fill
  // buffer", consuming nothing on failure.
  kex::Result<void, Error> read(std::span<std::uint8_t> into) {
    if (data_.size() < into.size()) return kex::Err(Error("Not enough data to fill buffer"));
    if (!into.empty()) std::memcpy(into.data(), data_.data(), into.size());
    data_ = data_.subspan(into.size());
    return {};
  }
  std::size_t remaining_len() const { return data_.size(); }
  // Takes the next n bytes without copying; the caller has checked the length.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> rest() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
};

// ---- fixed-width integers and bool ----

template <std::unsigned_integral U, Input I>
DecodeResult<U> decode_uint(I& in) {
  std::array<std::uint8_t, sizeof(U)> b{};
  auto r = in.read(b);
  if (!r) return kex::Err(std::move(r).error());
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(b[i]) << (8 * i);
  return v;
}
template <Input I>
DecodeResult<std::uint8_t> decode_u8(I& in) {
  return decode_uint<std::uint8_t>(in);
}
template <Input I>
DecodeResult<std::uint32_t> decode_u32(I& in) {
  return decode_uint<std::uint32_t>(in);
}
template <Input I>
DecodeResult<std::uint64_t> decode_u64(I& in) {
  return decode_uint<std::uint64_t>(in);
}
template <Input I>
DecodeResult<std::int32_t> decode_i32(I& in) {
  auto r = decode_uint<std::uint32_t>(in);
  if (!r) return kex::Err(std::move(r).error());
  return static_cast<std::int32_t>(*r);
}
template <Input I>
DecodeResult<std::int64_t> decode_i64(I& in) {
  auto r = decode_uint<std::uint64_t>(in);
  if (!r) return kex::Err(std::move(r).error());
  return static_cast<std::int64_t>(*r);
}
template <Input I>
DecodeResult<bool> decode_bool(I& in) {
  auto r = decode_u8(in);
  if (!r) return kex::Err(std::move(r).error());
  if (*r > 1) return kex::Err(Error("Invalid boolean representation"));
  return *r == 1;
}
template <std::size_t N, Input I>
DecodeResult<std::array<std::uint8_t, N>> decode_array(I& in) {
  std::array<std::uint8_t, N> a{};
  auto r = in.read(a);
  if (!r) return kex::Err(std::move(r).error());
  return a;
}

template <std::unsigned_integral U>
void encode_uint(Output& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void encode_u8(Output& out, std::uint8_t v) { out.push_back(v); }
inline void encode_u32(Output& out, std::uint32_t v) { encode_uint(out, v); }
inline void encode_u64(Output& out, std::uint64_t v) { encode_uint(out, v); }
inline void encode_i32(Output& out, std::int32_t v) { encode_uint(out, static_cast<std::uint32_t>(v)); }
inline void encode_i64(Output& out, std::int64_t v) { encode_uint(out, static_cast<std::uint64_t>(v)); }
inline void encode_bool(Output& out, bool v) { out.push_back(v ? 1 : 0); }
inline void encode_raw(Output& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- compact integers ----

// tarno_compact_u32_size: 1, 2, 4 or 5.
constexpr std::size_t compact_u32_size(std::uint32_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 30)) return 4;
  return 5;
}

// tarno_encode_compact_u32: the shortest form, appended.
void encode_compact_u32(Output& out, std::uint32_t v);
// The encoding alone, in a buffer of exactly its size.
Output encode_compact_u32(std::uint32_t v);

// tarno_decode_compact_u32: accepts only the canonical form; anything else is
// "out of range decoding Compact<u32>". A shortage is the input's own error.
template <Input I>
DecodeResult<std::uint32_t> decode_compact_u32(I& in) {
  auto first = decode_u8(in);
  if (!first) return kex::Err(std::move(first).error());
  const std::uint8_t b = *first;
  constexpr const char* kRange = "out of range decoding Compact<u32>";
  switch (b & 3) {
    case 0:
      return static_cast<std::uint32_t>(b >> 2);
    case 1: {
      auto next = decode_u8(in);
      if (!next) return kex::Err(std::move(next).error());
      std::uint32_t x = b | (static_cast<std::uint32_t>(*next) << 8);
      if (x < 256) return kex::Err(Error(kRange));
      return x >> 2;
    }
    case 2: {
      std::array<std::uint8_t, 3> rest{};
      auto r = in.read(rest);
      if (!r) return kex::Err(std::move(r).error());
      std::uint32_t x = b | (static_cast<std::uint32_t>(rest[0]) << 8) |
                        (static_cast<std::uint32_t>(rest[1]) << 16) |
                        (static_cast<std::uint32_t>(rest[2]) << 24);
      if (x < 65536) return kex::Err(Error(kRange));
      return x >> 2;
    }
    default: {
      if (b != 3) return kex::Err(Error(kRange));
      auto v = decode_u32(in);
      if (!v) return kex::Err(std::move(v).error());
      if (*v < (1u << 30)) return kex::Err(Error(kRange));
      return *v;
    }
  }
}

// ---- sequences ----

// The length prefix of a sequence. A sequence of more than 2^32 - 1 elements
// cannot be encoded; callers never pass one, so it is a panic.
void encode_length(Output& out, std::size_t len);

// tarno_encode_bytes: compact length, then the bytes.
void encode_bytes(Output& out, std::span<const std::uint8_t> bytes);
inline void encode_string(Output& out, std::string_view s) {
  encode_bytes(out, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

namespace internal {
template <Input I>
DecodeResult<std::uint32_t> decode_vector_length(I& in) {
  auto n = decode_compact_u32(in);
  if (!n) return n;
  if (*n > in.remaining_len()) return kex::Err(Error("Not enough data to decode vector"));
  return n;
}
}  // namespace internal

// A byte vector decoded as the span of its bytes within the input, with the
// errors of decode_byte_vec; nothing is copied.
inline DecodeResult<std::span<const std::uint8_t>> decode_byte_slice(SliceInput& in) {
  auto n = internal::decode_vector_length(in);
  if (!n) return kex::Err(std::move(n).error());
  return in.take(*n);
}

// The buffer that holds `part` made into a vector of just those bytes, in
// place: for a large field decoded from a frame body that is no longer needed.
inline std::vector<std::uint8_t> keep_only(std::vector<std::uint8_t>&& buffer,
                                           std::span<const std::uint8_t> part) {
  if (!part.empty()) std::memmove(buffer.data(), part.data(), part.size());
  buffer.resize(part.size());
  return std::move(buffer);
}

// tarno_decode_byte_vec: fails with "Not enough data to decode vector" before
// allocating when the length exceeds what remains.
template <Input I>
DecodeResult<std::vector<std::uint8_t>> decode_byte_vec(I& in) {
  if constexpr (std::is_same_v<I, SliceInput>) {
    auto bytes = decode_byte_slice(in);  // one bulk copy, no zero-fill first
    if (!bytes) return kex::Err(std::move(bytes).error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  }
  auto n = internal::decode_vector_length(in);
  if (!n) return kex::Err(std::move(n).error());
  std::vector<std::uint8_t> v(*n);
  auto r = in.read(v);
  if (!r) return kex::Err(std::move(r).error());
  return v;
}

// tarno_decode_string: a byte vector that must be UTF-8 ("Invalid utf8 sequence").
template <Input I>
DecodeResult<std::string> decode_string(I& in) {
  auto n = internal::decode_vector_length(in);
  if (!n) return kex::Err(std::move(n).error());
  std::string s(*n, '\0');
  auto r = in.read({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  if (!r) return kex::Err(std::move(r).error());
  if (kex::check_utf8(s)) return kex::Err(Error("Invalid utf8 sequence"));
  return s;
}

// A sequence of T decoded by `decode_elem(in)`. Room is reserved for at most
// as many elements as the remaining bytes could describe, so a huge count
// cannot force a huge allocation.
template <class T, Input I, class F>
DecodeResult<std::vector<T>> decode_seq(I& in, F&& decode_elem) {
  auto n = decode_compact_u32(in);
  if (!n) return kex::Err(std::move(n).error());
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(*n, in.remaining_len() / sizeof(T)));
  for (std::uint32_t i = 0; i < *n; ++i) {
    DecodeResult<T> e = decode_elem(in);
    if (!e) return kex::Err(std::move(e).error());
    out.push_back(std::move(e).value());
  }
  return out;
}

// ---- Duration ----

void encode_duration(Output& out, kex::Duration d);
template <Input I>
DecodeResult<kex::Duration> decode_duration(I& in) {
  auto secs = decode_u64(in);
  if (!secs) return kex::Err(Error::chain(std::move(secs).error(), "Could not decode `Duration(u64, u32)`"));
  auto nanos = decode_u32(in);
  if (!nanos)
    return kex::Err(Error::chain(std::move(nanos).error(), "Could not decode `Duration(u64, u32)`"));
  if (*nanos >= kex::Duration::kNanosPerSec)
    return kex::Err(
        Error("Could not decode `Duration`: Number of nanoseconds should not be higher than 10^9."));
  return kex::Duration(*secs, *nanos);
}

// ---- Option and Result ----

template <class T, Input I, class F>
DecodeResult<std::optional<T>> decode_option(I& in, F&& decode_value) {
  auto flag = decode_u8(in);
  if (!flag)
    return kex::Err(Error::chain(std::move(flag).error(), "Could not decode variant byte for `Option`"));
  if (*flag == 0) return std::optional<T>();
  if (*flag != 1) return kex::Err(Error("unexpected first byte decoding Option"));
  DecodeResult<T> v = decode_value(in);
  if (!v) return kex::Err(Error::chain(std::move(v).error(), "Could not decode `Option::Some(T)`"));
  return std::optional<T>(std::move(v).value());
}

template <class T, class F>
void encode_option(Output& out, const std::optional<T>& v, F&& encode_value) {
  if (!v) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  encode_value(out, *v);
}

// The leading byte of a Result: true for Ok (0), false for Err (1).
template <Input I>
DecodeResult<bool> decode_result_flag(I& in) {
  auto flag = decode_u8(in);
  if (!flag)
    return kex::Err(Error::chain(std::move(flag).error(), "Could not result variant byte for `Result`"));
  if (*flag > 1) return kex::Err(Error("unexpected first byte decoding Result"));
  return *flag == 0;
}
inline constexpr const char* kResultOkContext = "Could not Decode `Result::Ok(T)`";
inline constexpr const char* kResultErrContext = "Could not decode `Result::Error(E)`";

// A Result of T or E as `std::variant<T, E>` (or any type constructible from
// both): the flag byte, then T by `decode_ok` or E by `decode_err`, each
// failure wrapped in the Result's own context.
template <class V, Input I, class FOk, class FErr>
DecodeResult<V> decode_result(I& in, FOk&& decode_ok, FErr&& decode_err) {
  auto ok = decode_result_flag(in);
  if (!ok) return kex::Err(std::move(ok).error());
  if (*ok) {
    auto value = decode_ok(in);
    if (!value) return kex::Err(Error::chain(std::move(value).error(), kResultOkContext));
    return V(std::move(value).value());
  }
  auto error = decode_err(in);
  if (!error) return kex::Err(Error::chain(std::move(error).error(), kResultErrContext));
  return V(std::move(error).value());
}

// ---- enumerations ----

// Reads a variant index; a shortage is wrapped in `read_failure_desc` ("Could
// not decode `X`, failed to read variant byte").
template <Input I>
DecodeResult<std::uint8_t> decode_variant_index(I& in, const char* read_failure_desc) {
  return context(decode_u8(in), read_failure_desc);
}

}  // namespace tarno
