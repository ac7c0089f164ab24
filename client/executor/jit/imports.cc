/*
 * Fills the engine's linker with what a module imports. Imports are first collected by name, then
 * each host function whose name is among them is defined and struck off, and whatever remains gets
 * a stub that fails when called. So a module with unknown function imports still links, while a
 * non-function import or one from another module name stops the build. At run time a shim turns
 * the engine's raw values into a host function call and its outcome back into a result or an error
 * text.
 */
#include "client/executor/jit/imports.h"

#include <sys/random.h>
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "client/executor/jit/host_call_context.h"
#include "platform/log/log.h"
#include "support/panic.h"

namespace kc_executor_jit {
namespace {

using kc_executor_common::RuntimeBuildError;
using kex::engine::FuncType;
using kex::engine::ImportInfo;

constexpr std::string_view kHostModule = "env";

// Import names come from the validation code, so the map's hash is seeded
// per build: no module can pick names that collide.
struct SeededHash {
  // Must not change while a map uses it, or stored names would no longer be found.
  std::uint64_t seed;
  std::size_t operator()(const std::string& text) const {
    return static_cast<std::size_t>(XXH3_64bits_withSeed(text.data(), text.size(), seed));
  }
};

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  // A failure returns -1 and a short read a smaller count; either way a stack address serves as
  // the seed, so the build goes on.
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
  }
  return seed;
}

using PendingImports = std::unordered_map<std::string, std::pair<ImportInfo, FuncType>, SeededHash>;

kex::engine::ValueType engine_type(kp_io::ValType type) {
  // Whatever is not I32 is treated as I64, so a new ValType would need its own case here.
  return type == kp_io::ValType::I32 ? kex::engine::ValueType::I32 : kex::engine::ValueType::I64;
}

kex::Result<void, RuntimeBuildError> collect_import(PendingImports& pending, const ImportInfo& import) {
  if (import.module != kHostModule)
    return kex::Err(RuntimeBuildError::other(
        "host doesn't provide any imports from non-env module: " + import.module + ":" + import.name));
  if (import.kind != kex::engine::ExternKind::Func)
    return kex::Err(RuntimeBuildError::other(
        "host doesn't provide any non function imports: " + import.module + ":" + import.name));
  // A name imported twice keeps one entry, with the type of the later import; a stub would be
  // defined with that type.
  pending.insert_or_assign(import.name, std::make_pair(import, import.func_type));
  return {};
}

kex::Result<void, RuntimeBuildError> register_host_function(kex::engine::Linker& linker,
                                                            PendingImports& pending,
                                                            const kp_io::HostFunction& function) {
  // A module only sees the host functions that it imports. Its declared type
  // is not compared here: pre-instantiation reports a mismatch.
  if (pending.erase(std::string(function.import_name)) == 0) return {};
  // Defined with the host's own type, not the one the module declared.
  auto defined = linker.define_host(kHostModule, function.import_name, host_function_type(function),
                                    host_function_shim(function));
  if (!defined)
    return kex::Err(RuntimeBuildError::other("failed to register host function '" +
                                             std::string(function.import_name) +
                                             "' with the WASM linker: " + defined.error().display()));
  return {};
}

kex::Result<void, RuntimeBuildError> register_host_functions(kex::engine::Linker& linker,
                                                             PendingImports& pending) {
  // The walk goes over the host's functions, not the imports, so names left in pending afterwards
  // are those the host lacks. If a module imports a and b and the host has a and c, a is defined,
  // c is skipped and b remains.
  for (const kp_io::HostFunction& function : kp_io::host_functions()) {
    KEX_TRY(register_host_function(linker, pending, function));
  }
  return {};
}

// The closure owns its text, so it can outlive the map of imports. Arguments and results are left
// untouched.
kex::engine::HostFunction missing_import_stub(std::string text) {
  return [text = std::move(text)](kex::engine::Store&, std::span<const kex::engine::RawValue>,
                                  std::span<kex::engine::RawValue>) -> kex::Result<void, std::string> {
    return kex::Err(text);
  };
}

void link_missing_imports(kex::engine::Linker& linker, const PendingImports& pending) {
  for (const auto& [name, entry] : pending) {
    const auto& [import, type] = entry;
    KEX_DEBUG(kImportsLogTarget, "Missing import: '" + name + "' " + kex::engine::func_type_debug(type));
    // The stub takes the type the module declared, since there is no host function to supply one.
    auto defined =
        linker.define_host(kHostModule, name, type,
                           missing_import_stub("call to a missing function " + import.module + ":" + name));
    if (!defined)
      kex::panic(
          "adding a missing import stub can only fail when the item already exists, and it is missing here; "
          "qed");
  }
}

// Passes raw argument bits to the host function, with a context that lives only for this call.
kex::Result<std::optional<std::uint64_t>, std::string> call_entry(
    const kp_io::HostFunction& function, kex::engine::Store& store,
    std::span<const kex::engine::RawValue> args) {
  std::array<std::uint64_t, kp_io::kMaxHostParameters> raw{};
  // Has to come before the copy, which would otherwise run past the fixed array. It checks only
  // the upper limit, not the function's exact parameter count.
  if (args.size() > raw.size()) kex::panic("host function called with a wrong number of arguments");
  for (std::size_t i = 0; i < args.size(); ++i) raw[i] = args[i].bits;
  EngineHostCallContext context(store);
  // The span covers just the arguments received, not the zeroed rest of the array.
  return function.call(context, std::span<const std::uint64_t>(raw.data(), args.size()));
}

}  // namespace

FuncType host_function_type(const kp_io::HostFunction& function) {
  FuncType type;
  for (const kp_io::HostParameter& parameter : function.parameters())
    type.params.push_back(engine_type(parameter.type));
  // A host function has at most one result; without one the results list stays empty.
  if (function.result_type) type.results.push_back(engine_type(*function.result_type));
  return type;
}

kex::engine::HostFunction host_function_shim(const kp_io::HostFunction& function) {
  // The shim keeps a pointer, not a copy, so the entry must outlive everything that can still call
  // the shim.
  const kp_io::HostFunction* entry = &function;
  // A panic of the host side is the engine's to catch, at its one boundary
  // with guest code, where it becomes a trap with kHostPanicText.
  return [entry](kex::engine::Store& store, std::span<const kex::engine::RawValue> args,
                 std::span<kex::engine::RawValue> results) -> kex::Result<void, std::string> {
    auto result = call_entry(*entry, store, args);
    if (!result) return kex::Err(std::move(result).error());
    // The slot is written only when the call produced a value and the engine supplied room for it.
    if (*result && !results.empty()) results[0].bits = **result;
    return {};
  };
}

kex::Result<void, RuntimeBuildError> resolve_imports(kex::engine::Linker& linker,
                                                     const kex::engine::Module& module) {
  // The bucket count is given only because the hasher follows it in the constructor; zero leaves
  // the sizing to the map.
  PendingImports pending(0, SeededHash{random_seed()});
  for (const ImportInfo& import : module.imports()) KEX_TRY(collect_import(pending, import));
  // Must run before the stubs are linked: a stub defined first would take the name of a real host
  // function.
  KEX_TRY(register_host_functions(linker, pending));
  if (pending.empty()) return {};
  link_missing_imports(linker, pending);
  return {};
}

}  // namespace kc_executor_jit
