// For tests and benchmarks: the two pieces every hand-built module needs.
#pragma once

#include <cstdint>
#include <vector>

namespace kex::engine::testing {

using Bytes = std::vector<std::uint8_t>;

// Unsigned LEB128, shortest form.
inline void leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

// A section: its id, its size, its content.
inline void section(Bytes& out, std::uint8_t id, const Bytes& content) {
  out.push_back(id);
  leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace kex::engine::testing
