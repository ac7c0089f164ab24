// For tests: what the kernel counts against this process's data limit.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace kex::engine::testing {

// The process's private writable memory in bytes, which RLIMIT_DATA bounds
// (VmData in /proc/self/status); 0 when it cannot be read.
inline std::uint64_t private_writable_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

}  // namespace kex::engine::testing
