/*
 * Checks a configuration against a fixed list of settings and names the first one refused, so with
 * several only the earliest in the order below is reported.
 */
#include "platform/engine/config.h"

namespace kex::engine {

std::string unsupported_setting(const Config& config) {
  const Features& f = config.features;
  if (f.reference_types) return "the reference types feature";
  if (f.simd) return "the SIMD feature";
  if (f.threads) return "the threads feature";
  if (f.multi_memory) return "the multi-memory feature";
  if (f.memory64) return "the 64-bit memory feature";
  if (f.tail_call) return "the tail call feature";
  if (f.exceptions) return "the exception handling feature";
  if (config.egraph_optimization) return "e-graph based optimisation";
  // The one inverted test: here it is turning the setting off that is refused.
  if (!config.on_demand_instances) return "the pooling instance allocator";
  return {};
}

}  // namespace kex::engine
