// The engine's error: a message and the chain of causes below it, outermost
// first. Every fallible call of the engine returns one; display() is the
// message and each cause after ": ", the form callers put into their own texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kex::engine {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  static Error text(std::string message) { return Error{std::move(message), {}}; }

  // The same error under a new outer message; the old message becomes the
  // first cause.
  [[nodiscard]] Error context(std::string outer) &&;

  // "message: cause: cause".
  [[nodiscard]] std::string display() const;
  // The innermost text: the last cause, or the message when there is none.
  [[nodiscard]] std::string_view root_cause() const;
  // Error { message: "...", causes: ["..."] }
  [[nodiscard]] std::string debug() const;
};

}  // namespace kex::engine
