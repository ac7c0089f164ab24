// The engine configuration of the executor. Compilation and runtime building
// derive it from the execution semantics the same way, and the engine loads
// an artifact only into an engine configured as the one that compiled it.
#pragma once

#include <string_view>

#include "client/executor/common/execution_semantics.h"
#include "platform/engine/config.h"

namespace kc_executor_jit {

// The target of the warning about the profiling variable.
inline constexpr std::string_view kRuntimeLogTarget = "kc_executor_jit::runtime";

// From the engine's defaults: optimised for speed and size, NaN
// canonicalisation as the semantics say, no e-graph optimisation; jitdump
// profiling when the engine's profiling variable is exactly "jitdump" (any
// other value is ignored with one warning per process); the native stack
// limit of the semantics (1 MiB without one); the semantics' features with
// threads, multi-memory and 64-bit memory off; copy-on-write memory for the
// copy-on-write policies; a dense image of max_pages pages; instances on
// demand. Pass semantics whose instance policy has been adjusted.
kex::engine::Config build_engine_config(const kc_executor_common::ExecutionSemantics& semantics);

}  // namespace kc_executor_jit
