// Rust-like debug forms for the texts that cross the wire and reach logs:
// quoted and escaped text, `Name(x)`, `Name { a: x, b: y }`, `None`/`Some(x)`,
// `[a, b]`. Every type with a debug form writes it through these helpers so
// that the punctuation is the same everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kex {

// "text" with quotes, backslashes, control characters escaped as \n, \t, \r,
// \0, \u{..}; other characters are kept (input that is not valid UTF-8 has
// its stray bytes escaped as \x.. so the form stays readable).
std::string debug_quote(std::string_view text);

// `Name(a, b)`: a tuple form from already formatted fields.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields);

// `Name { a: x, b: y }`, or `Name` alone with no fields.
struct DebugField {
  std::string_view name;
  std::string value;
};
std::string debug_record(std::string_view name, std::initializer_list<DebugField> fields);

// `None` or `Some(x)` where x is the already formatted value.
inline std::string debug_option(const std::optional<std::string>& formatted) {
  return formatted ? "Some(" + *formatted + ")" : std::string("None");
}

// `[a, b, c]` from formatted items.
std::string debug_list(const std::vector<std::string>& items);

// The debug form of the common leaf values.
inline std::string debug_value(bool v) { return v ? "true" : "false"; }
inline std::string debug_value(std::string_view v) { return debug_quote(v); }
inline std::string debug_value(const std::string& v) { return debug_quote(v); }
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
std::string debug_value(I v) {
  return std::to_string(v);
}
template <class T>
std::string debug_value(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_value(*v) + ")";
}
// Byte vectors print as a list of decimal numbers, the way a Vec<u8> does.
std::string debug_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace kex
