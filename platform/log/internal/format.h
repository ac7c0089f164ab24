// The line formatter and the per-thread stack of open spans it reads.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace kex::log::internal {

// An open, recording span. Each thread links its open spans from the
// innermost outwards; see current_span().
struct SpanRecord {
  std::string name;
  std::string fields;  // "a=1 b=2", empty when the span has none
  SpanRecord* parent = nullptr;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Appends one line with its line feed:
//   <time> <level> [<span>{<fields>}:...: ]<target>: <message>[ <name>=<value>...]
// with the local time as "Dec 18 23:04:05.123" and the level right-aligned in
// five columns. With `ansi` the time and target are dimmed and the level is
// coloured.
void format_line(std::string& out, std::chrono::system_clock::time_point time, const SpanRecord* innermost,
                 const Event& event, bool ansi);

// Appends "a=1 b=2" for the fields.
void format_fields(std::string& out, std::span<const Field> fields);

}  // namespace kex::log::internal
