// Decodes the sections of a binary module into a Module. Checks the structure
// of the binary format (section order and sizes, encodings, counts against
// the implementation limits); function bodies are only delimited here, their
// instructions are read by the validator.
#pragma once

#include <cstdint>
#include <span>

#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

[[nodiscard]] Result<Module, Error> decode_module(std::span<const std::uint8_t> bytes,
                                                  const Features& features);

}  // namespace kex::engine::internal
