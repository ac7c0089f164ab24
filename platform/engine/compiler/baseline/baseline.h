// The single-pass code generator: x86-64 machine code straight from a
// validated function body, in one walk over its instructions, with the
// operand stack kept in registers where it can be. It compiles fast and in
// little memory, whatever the shape of the function, and is the tier of
// every function that the optimising path would not pay for. It also makes
// every import stub and host-entry trampoline of a module.
//
// Everything it emits follows the native calling convention of
// compiler/machine_code.h, so its functions call, and are called by, the
// functions of the LLVM tier.
#pragma once

#include <cstdint>

#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal::baseline {

// Compiles the function at `function_index` (in the function index space,
// so at least module.imported_funcs) of a module that validate_module
// accepted. Fails only on a limit of the code generator itself.
[[nodiscard]] Result<MachineCode, Error> compile_function(const Module& module, std::uint32_t function_index,
                                                          const Config& config);

// The stub through which generated code calls imported function
// `import_index`: the slot's code with the slot's context when another
// instance provides it, else the host through HelperTable::call_host.
MachineCode compile_stub(const Module& module, std::uint32_t import_index);

// The host's way into guest code for functions of type `type_index`:
// void (VmContext* context, void* code, std::uint64_t* values).
MachineCode compile_trampoline(const Module& module, std::uint32_t type_index);

}  // namespace kex::engine::internal::baseline
