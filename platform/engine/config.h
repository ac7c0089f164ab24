// The settings of an engine. Every field that changes generated code is part
// of the fingerprint that artifacts carry, so an artifact only loads into an
// engine configured the same way. Engine::create refuses settings the engine
// does not implement, naming them.
#pragma once

#include <cstdint>
#include <string>

namespace kex::engine {

enum class OptLevel : std::uint8_t { None, Speed, SpeedAndSize };

enum class ProfilingStrategy : std::uint8_t { None, JitDump };

struct Features {
  bool reference_types = false;
  bool multi_value = false;
  bool bulk_memory = false;
  bool simd = false;
  bool threads = false;
  bool multi_memory = false;
  bool memory64 = false;
  bool sign_extension = false;
  bool saturating_float_to_int = false;
  bool tail_call = false;
  bool exceptions = false;
  friend bool operator==(const Features&, const Features&) = default;
};

struct Config {
  OptLevel opt_level = OptLevel::Speed;
  // Every floating-point result that can be a NaN becomes the canonical NaN
  // of its type, so that results do not depend on the hardware.
  bool nan_canonicalization = false;
  // An optimiser this engine does not have; refused when on.
  bool egraph_optimization = false;
  ProfilingStrategy profiling = ProfilingStrategy::None;
  // The native stack guest code may use below the host frame that calls it.
  std::uint64_t max_native_stack = 1048576;
  // Compilation always runs on the calling thread; the flag is accepted.
  bool parallel_compilation = false;
  Features features;
  // Initialise linear memory from copy-on-write images of the data, up to
  // dense_image_size bytes of image. TODO: both are accepted but memory is
  // initialised by copying the segments for now; the contents are the same,
  // only the cost of instantiating one module many times differs.
  bool copy_on_write = true;
  std::uint64_t dense_image_size = 16 << 20;
  // Instances get fresh memory on demand; the pooling allocator (false) is
  // refused.
  bool on_demand_instances = true;
};

// The setting of `config` that the engine does not implement, or empty:
// "the reference types feature", "jitdump profiling", ...
[[nodiscard]] std::string unsupported_setting(const Config& config);

}  // namespace kex::engine
