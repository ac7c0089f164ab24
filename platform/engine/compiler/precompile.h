// Engine::precompile with every function compiled by one tier, whatever the
// tier rule would choose: for tests and the core test-suite runner, so that
// each code generator is checked on all code. Not a configuration setting:
// the artifact computes the same either way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/engine.h"

namespace kex::engine::internal {

[[nodiscard]] Result<std::vector<std::uint8_t>, Error> precompile_with_tier(
    const Engine& engine, std::span<const std::uint8_t> wasm, Tier tier);

}  // namespace kex::engine::internal
