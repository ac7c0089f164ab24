// The three layers of a host function, generic over its row: the entry
// converts the arguments in order and the result, the span layer opens the
// function's TRACE span, and the body runs inside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ambientslot/current_externalities.h"
#include "platform/log/log.h"
#include "primitives/io/host_functions.h"
#include "primitives/runtime-interface/marshal.h"
#include "support/panic.h"

namespace kp_io::internal {

// The span of a host function; it records only when TRACE is enabled for its
// target.
inline kex::log::Span host_function_span(const HostFunction& function) {
  return KEX_SPAN(kex::log::Level::Trace, function.span_target, function.span_name);
}

// "`<span name>` called outside of an Externalities-provided environment."
[[noreturn]] void panic_called_outside(std::string_view span_name);

// Declared without a definition, so a Signature that is not of the form void(Kinds...) does not
// compile. The function type serves only to carry the list of argument kinds.
template <HostFunctionId Id, BodyShape Shape, class Signature, class ResultKind, auto Body>
struct Entry;

template <HostFunctionId Id, BodyShape Shape, class... Kinds, class ResultKind, auto Body>
struct Entry<Id, Shape, void(Kinds...), ResultKind, Body> {
  using RawResult = kex::Result<typename ResultKind::Raw, std::string>;

  // The raw parameter types come from the kinds, so they must agree with the declarations in
  // host_functions.h. The static_asserts in kinds.h check that.
  static RawResult run(HostCallContext& context, typename Kinds::Raw... raw) {
    return run_indexed(context, std::index_sequence_for<Kinds...>{}, raw...);
  }

 private:
  template <std::size_t... I>
  static RawResult run_indexed(HostCallContext& context, std::index_sequence<I...>,
                               [[maybe_unused]] typename Kinds::Raw... raw) {
    // Each slot stays empty until its argument converts. The tuple owns the host values for the
    // whole call, so spans and string views given to the body remain valid while it runs.
    std::tuple<std::optional<typename Kinds::Host>...> hosts;
    [[maybe_unused]] std::string error;
    // && stops at the first failure, so later arguments are not read.
    const bool converted = (convert<I, Kinds>(context, raw, std::get<I>(hosts), error) && ...);
    if (!converted) return kex::Err(std::move(error));
    if constexpr (std::is_void_v<typename ResultKind::Host>) {
      span_layer(context, std::move(*std::get<I>(hosts))...);
      return {};
    } else {
      // The span ends when span_layer returns, so allocating and writing the result happen outside
      // it.
      const typename ResultKind::Host value = span_layer(context, std::move(*std::get<I>(hosts))...);
      return ResultKind::produce(context, value);
    }
  }

  template <std::size_t I, class Kind>
  static bool convert(HostCallContext& context, typename Kind::Raw raw,
                      std::optional<typename Kind::Host>& slot, std::string& error) {
    auto value = Kind::convert(context, raw);
    if (!value) {
      const HostFunction& function = host_function(Id);
      // The registry row is looked up on failure only. It supplies the names, while value.error()
      // supplies the leading cause.
      error = kp_runtime_interface::marshal_error(value.error(), function.parameters()[I].name,
                                                  function.function_name, function.interface_name);
      return false;
    }
    slot.emplace(std::move(value).value());
    return true;
  }

  template <class... Hosts>
  static typename ResultKind::Host span_layer(HostCallContext& context, Hosts&&... args) {
    const HostFunction& function = host_function(Id);
    const kex::log::Span span = host_function_span(function);
    if constexpr (Shape == BodyShape::Externalities) {
      // Arguments are converted by now, so a bad argument is reported before missing externalities
      // are noticed.
      auto result =
          ambientslot::with_current_externalities([&](kp_externalities::Externalities& externalities) {
            return Body(externalities, std::forward<Hosts>(args)...);
          });
      // Must come before the result is dereferenced, since without externalities the body did not
      // run and there is no value.
      if (!result) panic_called_outside(function.span_name);
      if constexpr (!std::is_void_v<typename ResultKind::Host>) return std::move(*result);
    } else if constexpr (Shape == BodyShape::Allocator) {
      return Body(context, std::forward<Hosts>(args)...);
    } else {
      return Body(std::forward<Hosts>(args)...);
    }
  }
};

// Calls an entry with raw arguments given as 64-bit patterns.
template <auto Function>
struct Invoker;

// Takes the raw result and argument types from the function pointer's own type, so no row has to
// repeat them.
template <class R, class... A, kex::Result<R, std::string> (*Function)(HostCallContext&, A...)>
struct Invoker<Function> {
  static kex::Result<std::optional<std::uint64_t>, std::string> call(HostCallContext& context,
                                                                     std::span<const std::uint64_t> args) {
    // A wrong count is a mistake of the host-side caller, hence a panic and not an error text. It
    // also keeps args[I] in range.
    if (args.size() != sizeof...(A)) kex::panic("host function called with a wrong number of arguments");
    return call_indexed(context, args, std::index_sequence_for<A...>{});
  }

 private:
  template <std::size_t... I>
  static kex::Result<std::optional<std::uint64_t>, std::string> call_indexed(
      HostCallContext& context, [[maybe_unused]] std::span<const std::uint64_t> args,
      std::index_sequence<I...>) {
    // For an i32 parameter the cast drops the high half: 0x100000005 arrives as 5.
    auto result = Function(context, static_cast<A>(args[I])...);
    if (!result) return kex::Err(std::move(result).error());
    if constexpr (std::is_void_v<R>) {
      // An empty optional means no result, which differs from a result of 0.
      return std::optional<std::uint64_t>();
    } else {
      // A 32-bit result is zero-extended, so the high half is 0.
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*result));
    }
  }
};

}  // namespace kp_io::internal
