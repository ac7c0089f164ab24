// This engine's side of the differential fuzz harness: a module through the
// artifact path (precompile, deserialize, instantiate), then every exported
// function called as binaryen's --fuzz-exec calls it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/fuzz/diff_run.h"

namespace kex::engine::diff_fuzz {

// Each export in the module's order, with zero arguments, each after a call
// of "hangLimitInitializer" when the module exports one (it resets the
// counter that bounds loops and recursion in generated modules). A trap ends
// that call only; the next export runs on the same instance. The imports of
// "fuzzing-support" record their arguments as the logs of the current call;
// any other import fails at the "link" stage.
// `precompile` makes the artifact: Engine::precompile unless the caller
// forces a code generator.
using Precompile = Result<std::vector<std::uint8_t>, Error> (*)(const Engine&, std::span<const std::uint8_t>);
[[nodiscard]] EngineRun run_in_engine(const Engine& engine, std::span<const std::uint8_t> wasm,
                                      Precompile precompile = nullptr);

// The run as text, one "[call NAME]" line per call with its logs and result
// or trap below it, for the files a mismatch leaves behind.
[[nodiscard]] std::string engine_run_text(const EngineRun& run);

}  // namespace kex::engine::diff_fuzz
