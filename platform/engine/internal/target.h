// The target every artifact is compiled for, known to both the compiler and
// the loader (which must not depend on the compiler).
#pragma once

#include <string>

namespace kex::engine::internal {

inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";
// SSE4.1 keeps floor, ceil, trunc and nearest inline instead of calls.
inline constexpr const char* kTargetCpu = "x86-64-v2";
inline constexpr const char* kCodeGeneratorVersion = KEX_LLVM_VERSION;

inline std::string code_target() { return std::string(kTargetTriple) + " " + kTargetCpu; }

// Whether this processor runs code compiled for kTargetCpu. Without it an
// instruction the processor lacks would fault inside guest code and be taken
// for the guest's own trap.
inline bool processor_runs_target_code() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v2");
}
inline std::string code_generator_version() { return kCodeGeneratorVersion; }

}  // namespace kex::engine::internal
