// For tests and benchmarks: the pieces every hand-built module needs.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/engine/internal/leb128.h"

namespace kex::engine::testing {

using Bytes = std::vector<std::uint8_t>;

// Unsigned LEB128, shortest form.
inline void leb(Bytes& out, std::uint64_t v) { internal::append_leb(out, v); }

// Signed LEB128, shortest form (i32.const and i64.const immediates).
inline void sleb(Bytes& out, std::int64_t v) { internal::append_sleb(out, v); }

// A section: its id, its size, its content.
inline void section(Bytes& out, std::uint8_t id, const Bytes& content) {
  out.push_back(id);
  leb(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace kex::engine::testing
