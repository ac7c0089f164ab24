// UTF-8 validation with the position where it stopped, shared by the codec,
// the debug forms and the host functions' text arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kex {

// Where UTF-8 validation stopped: the length of the valid prefix, and the
// length of the bad sequence (nothing when the input ends inside a
// sequence that could still be completed).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // `Utf8Error { valid_up_to: 0, error_len: Some(1) }`
  std::string debug() const;
  bool operator==(const Utf8Error&) const = default;
};

// Nothing when `bytes` are valid UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Error> check_utf8(std::string_view text) {
  return check_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace kex
