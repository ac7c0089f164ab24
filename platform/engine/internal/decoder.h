// Decodes the sections of a binary module into a Module. Checks the structure
// of the binary format (section order and sizes, encodings, counts against
// the implementation limits); function bodies are only delimited here, their
// instructions are read by the validator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

// The module refers to `bytes` (Module::bytes): they must outlive it.
[[nodiscard]] Result<Module, Error> decode_module(std::span<const std::uint8_t> bytes,
                                                  const Features& features);

// The contents (after the name) of the first custom section called `name`
// in a module whose structure decode_module accepted; empty when there is
// none.
std::span<const std::uint8_t> custom_section(std::span<const std::uint8_t> module, std::string_view name);

// The function names of a "name" section's contents, (function index, name)
// by index. Names are optional, so a malformed section is no error: what
// could be read before the fault is kept.
std::vector<std::pair<std::uint32_t, std::string>> decode_function_names(
    std::span<const std::uint8_t> name_section);

}  // namespace kex::engine::internal
