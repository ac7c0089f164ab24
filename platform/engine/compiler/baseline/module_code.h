// A whole module through the single-pass code generator: every defined
// function, every import stub and every trampoline, laid out and linked by
// the image builder, with no LLVM involved.
#pragma once

#include "platform/engine/compiler/codegen.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal::baseline {

// Compiles a module that validate_module accepted.
[[nodiscard]] Result<CompiledCode, Error> compile_module(const Module& module, const Config& config);

}  // namespace kex::engine::internal::baseline
