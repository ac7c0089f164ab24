// The code generator: a validated module to one position-independent image of
// machine code, linked here so that loading needs no relocation. The only
// place where LLVM is used; nothing of LLVM shows through this header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

struct CompiledCode {
  std::vector<std::uint8_t> image;
  std::vector<std::uint32_t> function_offsets;    // per defined function
  std::vector<std::uint32_t> stub_offsets;        // per imported function
  std::vector<std::uint32_t> trampoline_offsets;  // per type
  std::vector<Tier> function_tiers;               // per defined function
};

// Compiles a module that validate_module accepted. Fails only on limits of
// the code generator itself (a relocation it cannot resolve at compile time).
[[nodiscard]] Result<CompiledCode, Error> generate_code(const Module& module, const Config& config);

}  // namespace kex::engine::internal
