// LEB128 in the shortest form, as the binary format and the artifact write
// their numbers.
#pragma once

#include <cstdint>
#include <vector>

namespace kex::engine::internal {

// `out` is a byte vector, or anything else with push_back(std::uint8_t).
template <class Out>
void append_leb(Out& out, std::uint64_t v) {
  do {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

template <class Out>
void append_sleb(Out& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

}  // namespace kex::engine::internal
