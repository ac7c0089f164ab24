// Validates a decoded module: every index, type and constant expression, and
// every function body by the type rules of its instructions. Iterative, with
// the nesting depth and operand stack bounded by the implementation limits.
#pragma once

#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

[[nodiscard]] Result<void, Error> validate_module(const Module& module, const Features& features);

// Everything but the function bodies: indices, limits, constant expressions,
// exports, start function, segments.
[[nodiscard]] Result<void, Error> validate_declarations(const Module& module);

// Decodes and validates in one step; the module refers to `bytes`, as
// decode_module's does.
[[nodiscard]] Result<Module, Error> read_module(std::span<const std::uint8_t> bytes,
                                                const Features& features);

}  // namespace kex::engine::internal
