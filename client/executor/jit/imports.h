// Import resolution: links the host functions a module imports from "env"
// and a trapping stub for every other function it imports from "env".
// Imports from other modules and imports of globals, tables or memories are
// refused. Runs once per runtime build, before pre-instantiation.
#pragma once

#include <string>
#include <string_view>

#include "client/executor/common/error.h"
#include "platform/engine/engine.h"
#include "primitives/io/host_functions.h"
#include "support/result.h"

namespace kc_executor_jit {

inline constexpr std::string_view kImportsLogTarget = "kc_executor_jit::imports";

// The text a host function's trap carries when it panics with a payload that
// is not text; after ": " comes the text of one that is.
inline constexpr std::string_view kHostPanicText = kex::engine::kHostPanicText;

// Checks the module's imports in declaration order: the first import from a
// module other than "env" gives "host doesn't provide any imports from
// non-env module: <module>:<name>", the first non-function import "host
// doesn't provide any non function imports: <module>:<name>"; nothing is
// linked then. Otherwise links each of the host functions that the module
// imports, in registration order, and a stub for every other imported
// function that traps with "call to a missing function env:<name>" (logging
// "Missing import: '<name>' <type>" at debug).
// A linker refusal gives "failed to register host function '<name>' with the
// WASM linker: " and the linker's error.
kex::Result<void, kc_executor_common::RuntimeBuildError> resolve_imports(kex::engine::Linker& linker,
                                                                         const kex::engine::Module& module);

// The raw WebAssembly signature of a host function.
kex::engine::FuncType host_function_type(const kp_io::HostFunction& function);

// The linker body of a host function: calls its marshalling entry with a
// context over the calling store; an error text traps the guest call with
// that text, and a panic leaves it to the engine's boundary, which traps
// with "host code panicked while being called by the runtime: " and the
// panic's text, or kHostPanicText for a payload that is not text.
kex::engine::HostFunction host_function_shim(const kp_io::HostFunction& function);

}  // namespace kc_executor_jit
