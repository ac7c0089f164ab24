// The host functions of validation code: the 53 functions it may import from
// module "env", in registration order (host_functions.def).
//
// Each host function is its marshalling entry, `kp_io::ext_<interface>_
// <function>_version_<n>`: called by the engine's shim with the call's
// HostCallContext and the raw arguments, it converts the arguments in order
// (the first that fails ends the call with its argument-error text; later
// ones are not read), runs the body inside a TRACE span named
// "<function>_version_<n>" on target "kp_io::<interface>", and converts the
// result (an allocation or write error is returned unchanged). A body's
// misuse (no current externalities, a failed allocator call, an undecodable
// list) is a kex::Panic, which the shim turns into a trap like an error text.
//
// An entry as declared here, for example:
//   kex::Result<std::uint32_t, std::string> ext_hashing_blake2_256_version_1(HostCallContext& context,
//                                                                          std::uint64_t data);
// Raw values are bit patterns: i32 as std::uint32_t, i64 as std::uint64_t.
// `host_functions()` is the registration table, in the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/executor/common/host_call_context.h"
#include "primitives/io/internal/preprocessor.h"
#include "primitives/io/internal/raw_types.h"
#include "support/result.h"

namespace kp_io {

using kc_executor_common::HostCallContext;

enum class ValType : std::uint8_t { I32, I64 };

// What a function's body works on besides its arguments.
enum class BodyShape : std::uint8_t { Direct, Externalities, Allocator };

struct HostParameter {
  std::string_view name;  // as the argument-error texts show it
  std::string_view kind;  // "slice", "array 65", "TARNO list of byte strings", ...
  ValType type;
};

inline constexpr std::size_t kMaxHostParameters = 5;

// A uniform way to call any entry: the raw arguments as 64-bit patterns (an
// i32 in the low half), the raw result likewise, nothing for no result.
using HostCall = kex::Result<std::optional<std::uint64_t>, std::string> (*)(
    HostCallContext& context, std::span<const std::uint64_t> args);

struct HostFunction {
  std::string_view import_name;     // "ext_hashing_blake2_256_version_1"
  std::string_view interface_word;  // "hashing"
  std::string_view interface_name;  // "Hashing", as argument-error texts show it
  std::string_view function_name;   // "blake2_256"
  std::uint32_t version;
  std::string_view span_name;    // "blake2_256_version_1"
  std::string_view span_target;  // "kp_io::hashing"
  std::array<HostParameter, kMaxHostParameters> parameter_slots;
  std::size_t parameter_count;
  std::string_view result_kind;  // "none", "bool", "array 32", "TARNO ...", ...
  std::optional<ValType> result_type;
  BodyShape body;
  HostCall call;

  std::span<const HostParameter> parameters() const { return {parameter_slots.data(), parameter_count}; }
  bool needs_externalities() const { return body == BodyShape::Externalities; }
  // "(i32, i64) -> i32", "(i64)" for no result, "()" for neither.
  std::string signature() const;
};

// Index of each function in the registration order.
enum class HostFunctionId : std::size_t {
#define KEX_HOST_FUNCTION(interface, function, version, params, result, body) \
  KEX_HF_ID(interface, function, version),
#include "primitives/io/host_functions.def"
};

// The 53 functions in registration order.
std::span<const HostFunction> host_functions();
const HostFunction& host_function(HostFunctionId id);

// The marshalling entries.
#define KEX_HOST_FUNCTION(interface, function, version, params, result, body) \
  kex::Result<::kp_io::internal::raw_result::result, std::string>             \
      ext_##interface##_##function##_version_##version(                       \
          HostCallContext& context KEX_HF_EACH_AFTER_COMMA(KEX_HF_RAW_PARAM, KEX_HF_UNPAREN params));
#include "primitives/io/host_functions.def"

}  // namespace kp_io
