// Helpers of the host-function tests: calling an entry through the registry
// and catching what it does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "primitives/io/host_functions.h"
#include "support/panic.h"

namespace kp_io::testing {

// What a host call did: its raw result, its error text, or its panic text.
struct Outcome {
  struct Returned {
    std::optional<std::uint64_t> value;
  };
  struct Failed {
    std::string text;
  };
  struct Panicked {
    std::string text;
  };
  std::variant<Returned, Failed, Panicked> kind;

  bool returned() const { return std::holds_alternative<Returned>(kind); }
  std::uint64_t value() const { return std::get<Returned>(kind).value.value_or(~0ull); }
  std::string error() const {
    if (auto* f = std::get_if<Failed>(&kind)) return f->text;
    return "<no error>";
  }
  std::string panic() const {
    if (auto* p = std::get_if<Panicked>(&kind)) return p->text;
    if (auto* f = std::get_if<Failed>(&kind)) return "<error: " + f->text + ">";
    return "<returned>";
  }
};

inline Outcome call(HostCallContext& context, HostFunctionId id, std::vector<std::uint64_t> args) {
  try {
    auto result = host_function(id).call(context, args);
    if (!result) return Outcome{Outcome::Failed{std::move(result).error()}};
    return Outcome{Outcome::Returned{*result}};
  } catch (const kex::Panic& p) {
    return Outcome{Outcome::Panicked{p.text()}};
  }
}

inline std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const kex::Panic& p) {
    return p.text();
  }
  return "<no panic>";
}

}  // namespace kp_io::testing
