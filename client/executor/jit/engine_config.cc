/*
 * Translates execution semantics into the engine's configuration. Besides the semantics, the
 * result depends on the process environment through the profiling variable. The remaining settings
 * are fixed here, and a change to one must reach the compiling and the loading side together.
 */
#include "client/executor/jit/engine_config.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/engine/engine.h"
#include "platform/log/log.h"

namespace kc_executor_jit {
namespace {

using kc_executor_common::ExecutionSemantics;
using kc_executor_common::InstancePolicy;

constexpr std::uint64_t kDefaultNativeStack = 1048576;
constexpr std::uint64_t kWasmPage = 65536;

// Process-wide on purpose: the unknown-value warning is logged once however
// many engines are configured, from any thread.
std::atomic<bool> g_profiling_warning_logged{false};

// The comparison is exact, so a variable that is set but empty counts as unknown and warns, while
// an unset one is silent.
kex::engine::ProfilingStrategy profiling_from_environment() {
  const std::string variable(kex::engine::kProfilingVariable);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return kex::engine::ProfilingStrategy::None;
  if (std::string_view(value) == "jitdump") return kex::engine::ProfilingStrategy::JitDump;
  // exchange reads and sets the flag in one step, so of several threads arriving together just one
  // sees false and logs.
  if (!g_profiling_warning_logged.exchange(true)) {
    KEX_WARN(kRuntimeLogTarget, variable + " is set to unknown value, ignored.");
  }
  return kex::engine::ProfilingStrategy::None;
}

bool is_copy_on_write(InstancePolicy policy) {
  return policy == InstancePolicy::FreshCow || policy == InstancePolicy::PooledCow;
}

}  // namespace

kex::engine::Config build_engine_config(const ExecutionSemantics& semantics) {
  kex::engine::Config config;
  config.opt_level = kex::engine::OptLevel::SpeedAndSize;
  config.nan_canonicalization = semantics.nan_canonicalization;
  config.egraph_optimization = false;
  config.profiling = profiling_from_environment();
  config.max_native_stack =
      semantics.stack_limit ? semantics.stack_limit->stack_native_max : kDefaultNativeStack;
  config.parallel_compilation = semantics.compile_in_parallel;
  config.features.reference_types = semantics.reference_types;
  config.features.multi_value = semantics.multi_value;
  config.features.bulk_memory = semantics.bulk_memory;
  config.features.simd = semantics.simd;
  config.features.threads = false;
  config.features.multi_memory = false;
  config.features.memory64 = false;
  // Only the copy-on-write half of the policy reaches the engine, since instances are made on
  // demand whichever policy is given.
  config.copy_on_write = is_copy_on_write(semantics.instance_policy);
  // The product is taken in 64 bits. The default 2080 pages give 136314880 bytes, but 65536 pages
  // already give 4294967296, one more than 32 bits can hold.
  config.dense_image_size = std::uint64_t{semantics.heap_policy.max_pages} * kWasmPage;
  config.on_demand_instances = true;
  return config;
}

}  // namespace kc_executor_jit
