// The code generator: a validated module to one position-independent image of
// machine code, linked here so that loading needs no relocation. The only
// place where LLVM is used; nothing of LLVM shows through this header.
#pragma once

#include <cstdint>
#include <optional>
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

// What compiling may do beyond the configuration, for tests and the core
// test-suite runner: compile every function by one tier, so that each tier
// is checked on all code. It is not part of the configuration (nor of the
// fingerprint): the code computes the same whichever tier made it.
struct CodeOptions {
  std::optional<Tier> forced_tier;
};

// Compiles a module that validate_module accepted. Fails only on limits of
// the code generator itself (a relocation it cannot resolve at compile time).
[[nodiscard]] Result<CompiledCode, Error> generate_code(const Module& module, const Config& config,
                                                        const CodeOptions& options = {});

}  // namespace kex::engine::internal
