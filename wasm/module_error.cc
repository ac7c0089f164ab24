/*
 * Renders module errors as display and debug text. Both forms visit the variant and read the
 * constants its alternatives carry, so an error kind added with the header's macros needs no new
 * case here if its payload is an integer or text.
 */
#include "wasm/module_error.h"

#include <type_traits>

#include "support/debug.h"

namespace corvex_wasm {
namespace {

// Separates the two macro families: only value errors have a `value` member, and only they define
// kSuffix.
template <class V>
concept HasPayload = requires(V v) { v.value; };

template <class T>
std::string payload_display(const T& value) {
  // std::to_string promotes 8-bit payloads to int, so they print as numbers and not as characters.
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    return std::string(value);
  }
}

template <class T>
std::string payload_debug(const T& value) {
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else {
    return kex::debug_quote(value);
  }
}

}  // namespace

std::string_view stream_error_name(StreamError error) {
  switch (error) {
    case StreamError::UnexpectedEof:
      return "UnexpectedEof";
    case StreamError::InvalidData:
      return "InvalidData";
  }
  // Reached only when the value matches no enumerator.
  return "InvalidData";
}

std::string ModuleError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (HasPayload<V>) {
          std::string out(V::kText);
          out += payload_display(v.value);
          out += V::kSuffix;
          return out;
        } else {
          return std::string(V::kText);
        }
      },
      kind);
}

std::string ModuleError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (HasPayload<V>) {
          return kex::debug_tuple(V::kName, {payload_debug(v.value)});
        } else {
          return std::string(V::kName);
        }
      },
      kind);
}

ModuleError stream_error_to_module_error(StreamError error) {
  std::string text = "I/O Error: ";
  text += stream_error_name(error);
  return ModuleError{module_error::HeapOther{std::move(text)}};
}

}  // namespace corvex_wasm
