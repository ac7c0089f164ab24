// Panics: a broken invariant or a misuse the code cannot recover from.
//
// `panic(text)` throws `Panic`. It is caught only where a panic is meant to
// stop: a job thread's wrapper, the validation scope, a probe thread, `main`
// and the host-call shim. Never let one cross compiled guest code.
#pragma once

#include <exception>
#include <string>

namespace kex {

class Panic : public std::exception {
 public:
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void panic(std::string text);

// The text of a caught exception, for the boundaries that report a panic:
// a Panic's text, a standard exception's what(), or nullopt-like "" with
// `known == false` for anything else.
struct PanicPayload {
  bool known = false;
  std::string text;
};
PanicPayload current_panic_payload() noexcept;

}  // namespace kex
