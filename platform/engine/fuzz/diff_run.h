// What one run of a fuzz module gave, on either side of the differential
// fuzz harness: the reference (binaryen's interpreter, as printed text) and
// this engine (typed values). Both call every exported function in order, as
// `wasm-opt --fuzz-exec` does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/types.h"

namespace kex::engine::diff_fuzz {

enum class Outcome : std::uint8_t {
  Returned,
  Trapped,
  // A limit the two engines set differently: the reference interpreter's
  // call depth, or this engine's native stack.
  DepthLimit,
  // The reference gave up on a limit of its host and ignores the call.
  HostLimit,
};

struct TypedValue {
  ValueType type = ValueType::I32;
  std::uint64_t bits = 0;
};

// One call of an export by the reference, its values as printed.
struct ReferenceCall {
  std::string name;
  std::vector<std::vector<std::string>> logs;  // the arguments of each logging import call
  Outcome outcome = Outcome::Returned;
  std::vector<std::string> results;
  std::string detail;  // the trap or limit text
};

struct ReferenceRun {
  // False when instantiation trapped: then no export was called.
  bool instantiated = true;
  std::vector<ReferenceCall> calls;
};

struct EngineCall {
  std::string name;
  std::vector<std::vector<TypedValue>> logs;
  Outcome outcome = Outcome::Returned;
  std::vector<TypedValue> results;
  std::string detail;
};

struct EngineFailure {
  std::string stage;  // "compile", "deserialize", "link" or "instantiate"
  std::string text;
};

struct EngineRun {
  std::optional<EngineFailure> failure;
  std::vector<EngineCall> calls;
};

// "i32:-5", "f32:0x7fc00000".
[[nodiscard]] std::string value_text(TypedValue value);

// "returned", "trapped", ...
[[nodiscard]] const char* outcome_text(Outcome outcome);

}  // namespace kex::engine::diff_fuzz
