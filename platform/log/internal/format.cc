/*
 * Builds a log line by appending its parts to a string owned by the caller: time, level, open
 * spans, target, message and fields. Spans are read through their parent links, starting from the
 * innermost. Nothing is cleared first, so earlier content of the string stays in front.
 */
#include "platform/log/internal/format.h"

#include <ctime>

namespace kex::log::internal {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
  std::string_view label;
  std::string_view colour;
};

LevelStyle level_style(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", "\x1b[31m"};
    case Level::Warn:
      return {" WARN", "\x1b[33m"};
    case Level::Info:
      return {" INFO", "\x1b[32m"};
    case Level::Debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::Trace:
      return {"TRACE", "\x1b[35m"};
  }
  // Reached only by a value outside the enumerators; the label keeps the five-column width.
  return {"?????", ""};
}

// Pads with zeros and keeps only the lowest digits: 7 in width 3 gives "007". The width must not
// exceed the buffer's 8, and the value must not be negative.
void append_digits(std::string& out, long value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "%b %d %H:%M:%S%.3f" in local time, written by hand so that no locale is
// consulted.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down keeps the milliseconds non-negative before the epoch too: -1 ms becomes second
  // -1 and 999 ms.
  const auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  // Fills a local struct, so threads do not share the static buffer of localtime.
  localtime_r(&whole, &local);
  out += kMonths[local.tm_mon % 12];
  out += ' ';
  append_digits(out, local.tm_mday, 2);
  out += ' ';
  append_digits(out, local.tm_hour, 2);
  out += ':';
  append_digits(out, local.tm_min, 2);
  out += ':';
  append_digits(out, local.tm_sec, 2);
  out += '.';
  append_digits(out, (since_epoch - seconds).count(), 3);
}

// Outermost first, each "name{fields}" followed by ':'.
void append_spans(std::string& out, const SpanRecord* span) {
  if (span == nullptr) return;
  // The recursion writes the parents first: span a with a child b that has x=1 gives "a:b{x=1}:".
  append_spans(out, span->parent);
  out += span->name;
  if (!span->fields.empty()) {
    out += '{';
    out += span->fields;
    out += '}';
  }
  out += ':';
}

}  // namespace

void format_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& field : fields) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += '=';
    // Values go in unquoted, so one that contains spaces cannot be told apart from further fields.
    out += field.value;
  }
}

void format_line(std::string& out, std::chrono::system_clock::time_point time, const SpanRecord* innermost,
                 const Event& event, bool ansi) {
  const LevelStyle style = level_style(event.level);
  if (ansi) out += kDim;
  append_timestamp(out, time);
  if (ansi) out += kReset;
  out += ' ';
  if (ansi) out += style.colour;
  out += style.label;
  if (ansi) out += kReset;
  out += ' ';
  if (innermost != nullptr) {
    append_spans(out, innermost);
    out += ' ';
  }
  if (ansi) {
    out += kDim;
    out += event.target;
    out += kReset;
    out += kDim;
    out += ':';
    out += kReset;
  } else {
    out += event.target;
    out += ':';
  }
  out += ' ';
  out += event.message;
  if (!event.fields.empty()) {
    // Without a message, the space after the target's colon already separates the fields.
    if (!event.message.empty()) out += ' ';
    format_fields(out, event.fields);
  }
  out += '\n';
}

}  // namespace kex::log::internal
