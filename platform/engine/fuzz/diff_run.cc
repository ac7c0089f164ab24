/*
 * Formats values and outcomes as text; floats appear as raw bits, so NaN payloads and negative
 * zero stay distinct.
 */
#include "platform/engine/fuzz/diff_run.h"

#include <cinttypes>
#include <cstdio>

namespace kex::engine::diff_fuzz {

std::string value_text(TypedValue value) {
  // The longest text is an i64 minimum, 24 characters, so 64 bytes hold any value untruncated.
  char buffer[64];
  switch (value.type) {
    case ValueType::I32:
      // The cast keeps the low 32 bits and reads them as signed: 0xFFFFFFFB prints as i32:-5.
      std::snprintf(buffer, sizeof buffer, "i32:%" PRId32, static_cast<std::int32_t>(value.bits));
      break;
    case ValueType::I64:
      std::snprintf(buffer, sizeof buffer, "i64:%" PRId64, static_cast<std::int64_t>(value.bits));
      break;
    case ValueType::F32:
      std::snprintf(buffer, sizeof buffer, "f32:0x%08" PRIx32, static_cast<std::uint32_t>(value.bits));
      break;
    case ValueType::F64:
      std::snprintf(buffer, sizeof buffer, "f64:0x%016" PRIx64, value.bits);
      break;
  }
  return buffer;
}

const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Returned:
      return "returned";
    case Outcome::Trapped:
      return "trapped";
    case Outcome::DepthLimit:
      return "hit its depth limit";
    case Outcome::HostLimit:
      return "hit a host limit";
  }
  return "?";
}

}  // namespace kex::engine::diff_fuzz
