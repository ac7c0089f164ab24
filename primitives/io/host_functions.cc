/*
 * Expands the list in host_functions.def twice: once into the marshalling entries the engine
 * calls, and once into a constant table that describes each entry and holds a uniform call pointer
 * to it. HostFunctionId is expanded from the same list, so an id is also an index into the table.
 * The generic entry code looks up its own row there for span names and error texts, so table and
 * entries depend on each other.
 */
#include "primitives/io/host_functions.h"

#include <initializer_list>

#include "primitives/io/internal/bodies.h"
#include "primitives/io/internal/entry.h"
#include "primitives/io/internal/kinds.h"

namespace kp_io {

namespace internal {

// Kept out of the Entry template so that the text is built in one place. The name is copied into a
// std::string because a string_view cannot be joined with +.
void panic_called_outside(std::string_view span_name) {
  kex::panic("`" + std::string(span_name) + "` called outside of an Externalities-provided environment.");
}

}  // namespace internal

// Each row becomes a thin function that picks an Entry instantiation by id, body shape, kinds and
// body address, and forwards the raw arguments to it.
#define KEX_HOST_FUNCTION(interface, function, version, params, result, body)                              \
  kex::Result<internal::raw_result::result, std::string> ext_##interface##_##function##_version_##version( \
      HostCallContext& context KEX_HF_EACH_AFTER_COMMA(KEX_HF_RAW_PARAM, KEX_HF_UNPAREN params)) {         \
    return internal::Entry<HostFunctionId::KEX_HF_ID(interface, function, version), BodyShape::body,       \
                           void(KEX_HF_EACH(KEX_HF_KIND_PARAM, KEX_HF_UNPAREN params)),                    \
                           internal::result_kind::result, &interface::function##_version_##version>::      \
        run(context KEX_HF_EACH_AFTER_COMMA(KEX_HF_NAME, KEX_HF_UNPAREN params));                          \
  }
#include "primitives/io/host_functions.def"

namespace {

// An unlisted word gives an empty name, so a new interface needs a line here for its
// argument-error texts.
constexpr std::string_view interface_name_of(std::string_view word) {
  if (word == "misc") return "Misc";
  if (word == "crypto") return "Crypto";
  if (word == "hashing") return "Hashing";
  if (word == "allocator") return "Allocator";
  if (word == "logging") return "Logging";
  if (word == "trie") return "Trie";
  return {};
}

template <class Signature>
struct ParameterKinds;
template <class... Kinds>
struct ParameterKinds<void(Kinds...)> {
  // Guards the fixed parameter_slots array, which make_host_function fills without a check of its
  // own.
  static_assert(sizeof...(Kinds) <= kMaxHostParameters);
  static constexpr std::array<std::string_view, sizeof...(Kinds)> kNames{Kinds::kName...};
  static constexpr std::array<ValType, sizeof...(Kinds)> kTypes{Kinds::kType...};
};

template <class Signature, class ResultKind>
constexpr HostFunction make_host_function(std::string_view import_name, std::string_view interface_word,
                                          std::string_view function_name, std::uint32_t version,
                                          std::string_view span_name, std::string_view span_target,
                                          std::initializer_list<std::string_view> names, BodyShape body,
                                          HostCall call) {
  using Kinds = ParameterKinds<Signature>;
  // The initializers follow the field order of HostFunction. The slots start empty, and
  // parameter_count tells how many of them are real.
  HostFunction f{import_name,
                 interface_word,
                 interface_name_of(interface_word),
                 function_name,
                 version,
                 span_name,
                 span_target,
                 {},
                 names.size(),
                 ResultKind::kName,
                 ResultKind::kType,
                 body,
                 call};
  std::size_t i = 0;
  for (std::string_view name : names) {
    // Names and kinds come from the same params list of the row, so index i means the same
    // parameter in both.
    f.parameter_slots[i] = HostParameter{name, Kinds::kNames[i], Kinds::kTypes[i]};
    ++i;
  }
  return f;
}

constexpr HostFunction kHostFunctions[] = {
#define KEX_HOST_FUNCTION(interface, function, version, params, result, body)           \
  make_host_function<void(KEX_HF_EACH(KEX_HF_KIND_PARAM, KEX_HF_UNPAREN params)),       \
                     internal::result_kind::result>(                                    \
      KEX_HF_IMPORT_NAME(interface, function, version), #interface, #function, version, \
      KEX_HF_SPAN_NAME(function, version), "kp_io::" #interface,                        \
      {KEX_HF_EACH(KEX_HF_NAME_STRING, KEX_HF_UNPAREN params)}, BodyShape::body,        \
      &internal::Invoker<&ext_##interface##_##function##_version_##version>::call),
#include "primitives/io/host_functions.def"
};

std::string_view type_name(ValType type) { return type == ValType::I32 ? "i32" : "i64"; }

}  // namespace

std::span<const HostFunction> host_functions() { return kHostFunctions; }

// There is no range check: the id must be one of the enumerators.
const HostFunction& host_function(HostFunctionId id) { return kHostFunctions[static_cast<std::size_t>(id)]; }

std::string HostFunction::signature() const {
  std::string out = "(";
  for (std::size_t i = 0; i < parameter_count; ++i) {
    if (i > 0) out += ", ";
    out += type_name(parameter_slots[i].type);
  }
  out += ")";
  if (result_type) {
    out += " -> ";
    out += type_name(*result_type);
  }
  return out;
}

}  // namespace kp_io
