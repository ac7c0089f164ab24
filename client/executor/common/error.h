// The executor's errors: RuntimeBuildError for preparing code and building a
// runtime, ExecutionError for running guest code, and MessageWithBacktrace,
// the text of a guest trap. Their display and debug forms reach the node and
// the host functions' error texts, so both are fixed.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "client/allocator/allocator_error.h"

namespace kc_executor_common {

namespace runtime_build_error {
struct Instantiation {
  std::string text;
  bool operator==(const Instantiation&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
}  // namespace runtime_build_error

struct RuntimeBuildError {
  std::variant<runtime_build_error::Instantiation, runtime_build_error::Other> kind;

  static RuntimeBuildError other(std::string text) { return {runtime_build_error::Other{std::move(text)}}; }
  static RuntimeBuildError instantiation(std::string text) {
    return {runtime_build_error::Instantiation{std::move(text)}};
  }

  // Instantiation: the text alone; Other: "Other error happened while
  // constructing the runtime: " and the text.
  std::string display() const;
  // `Other("text")`, `Instantiation("text")`.
  std::string debug() const;
  bool operator==(const RuntimeBuildError&) const = default;
};

struct Backtrace {
  std::string backtrace_string;  // the runtime's guest backtrace, displayed
  bool operator==(const Backtrace&) const = default;
};

struct MessageWithBacktrace {
  std::string message;
  std::optional<Backtrace> backtrace;

  // The message, then "\nWASM backtrace:\n" and the backtrace when present.
  std::string display() const;
  // `MessageWithBacktrace { message: "..", backtrace: Some(Backtrace { backtrace_string: ".." }) }`
  std::string debug() const;
  bool operator==(const MessageWithBacktrace&) const = default;
};

namespace execution_error {
struct RuntimePanicked {
  std::string text;
  bool operator==(const RuntimePanicked&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
struct Allocator {
  kc_allocator::AllocatorError error;
  bool operator==(const Allocator&) const = default;
};
struct RuntimeConstruction {
  RuntimeBuildError error;
  bool operator==(const RuntimeConstruction&) const = default;
};
struct AbortedDueToPanic {
  MessageWithBacktrace message;
  bool operator==(const AbortedDueToPanic&) const = default;
};
struct AbortedDueToTrap {
  MessageWithBacktrace message;
  bool operator==(const AbortedDueToTrap&) const = default;
};
struct OutputExceedsBounds {
  bool operator==(const OutputExceedsBounds&) const = default;
};
}  // namespace execution_error

struct ExecutionError {
  std::variant<execution_error::RuntimePanicked, execution_error::Other, execution_error::Allocator,
               execution_error::RuntimeConstruction, execution_error::AbortedDueToPanic,
               execution_error::AbortedDueToTrap, execution_error::OutputExceedsBounds>
      kind;

  // "Runtime panicked: ..", "Other: ..", the allocator's or build error's
  // display, "Execution aborted due to panic: ..", "Execution aborted due to
  // trap: ..", "Output exceeds bounds of wasm memory".
  std::string display() const;
  // The variant's name, with the carried value's debug form in parentheses.
  std::string debug() const;
  bool operator==(const ExecutionError&) const = default;
};

}  // namespace kc_executor_common
