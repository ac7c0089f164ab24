/*
 * Turns the executor's error values into text, in a display form for messages and a debug form
 * that names the variant and quotes its strings. The outer errors delegate to the forms of the
 * values they carry, so a trap's text passes from MessageWithBacktrace through ExecutionError.
 * Escaping is left to kex::debug_quote, while display inserts strings unchanged.
 */
#include "client/executor/common/error.h"

#include <type_traits>

#include "support/debug.h"

namespace kc_executor_common {

std::string RuntimeBuildError::display() const {
  if (const auto* other = std::get_if<runtime_build_error::Other>(&kind)) {
    return "Other error happened while constructing the runtime: " + other->text;
  }
  // The variant has two alternatives, so once Other is ruled out this get finds Instantiation.
  return std::get<runtime_build_error::Instantiation>(kind).text;
}

std::string RuntimeBuildError::debug() const {
  if (const auto* other = std::get_if<runtime_build_error::Other>(&kind)) {
    return kex::debug_tuple("Other", {kex::debug_quote(other->text)});
  }
  return kex::debug_tuple("Instantiation",
                          {kex::debug_quote(std::get<runtime_build_error::Instantiation>(kind).text)});
}

std::string MessageWithBacktrace::display() const {
  if (!backtrace) return message;
  return message + "\nWASM backtrace:\n" + backtrace->backtrace_string;
}

std::string MessageWithBacktrace::debug() const {
  // Stays empty without a backtrace, which debug_option prints as None; otherwise it holds the
  // finished inner record, to be wrapped in Some(..).
  std::optional<std::string> formatted;
  if (backtrace) {
    formatted =
        kex::debug_record("Backtrace", {{"backtrace_string", kex::debug_quote(backtrace->backtrace_string)}});
  }
  return kex::debug_record("MessageWithBacktrace", {{"message", kex::debug_quote(message)},
                                                    {"backtrace", kex::debug_option(formatted)}});
}

// The branches are chosen at compile time for each alternative. One added to the variant needs its
// own branch here and in debug(), or the lambda would end without returning a string.
std::string ExecutionError::display() const {
  using namespace execution_error;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RuntimePanicked>) return "Runtime panicked: " + v.text;
        if constexpr (std::is_same_v<V, Other>) return "Other: " + v.text;
        // No prefix is added, so an allocator error of kind Other with text "invalid order"
        // displays as "Other: invalid order", just like an execution error Other with that text.
        // Only the debug form tells them apart.
        if constexpr (std::is_same_v<V, Allocator>) return v.error.display();
        if constexpr (std::is_same_v<V, RuntimeConstruction>) return v.error.display();
        if constexpr (std::is_same_v<V, AbortedDueToPanic>)
          return "Execution aborted due to panic: " + v.message.display();
        if constexpr (std::is_same_v<V, AbortedDueToTrap>)
          return "Execution aborted due to trap: " + v.message.display();
        if constexpr (std::is_same_v<V, OutputExceedsBounds>) return "Output exceeds bounds of wasm memory";
      },
      kind);
}

std::string ExecutionError::debug() const {
  using namespace execution_error;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RuntimePanicked>)
          return kex::debug_tuple("RuntimePanicked", {kex::debug_quote(v.text)});
        if constexpr (std::is_same_v<V, Other>) return kex::debug_tuple("Other", {kex::debug_quote(v.text)});
        if constexpr (std::is_same_v<V, Allocator>) return kex::debug_tuple("Allocator", {v.error.debug()});
        if constexpr (std::is_same_v<V, RuntimeConstruction>) {
          return kex::debug_tuple("RuntimeConstruction", {v.error.debug()});
        }
        if constexpr (std::is_same_v<V, AbortedDueToPanic>)
          return kex::debug_tuple("AbortedDueToPanic", {v.message.debug()});
        if constexpr (std::is_same_v<V, AbortedDueToTrap>)
          return kex::debug_tuple("AbortedDueToTrap", {v.message.debug()});
        // Carries no value, so the bare name is printed without parentheses.
        if constexpr (std::is_same_v<V, OutputExceedsBounds>) return "OutputExceedsBounds";
      },
      kind);
}

}  // namespace kc_executor_common
