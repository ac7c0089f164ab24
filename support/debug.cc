/*
 * Builds the debug texts by plain appending. debug_quote does the only real work: it walks the
 * text in runs of valid UTF-8, escapes what would not print, and escapes bytes that fit no
 * character one by one. The other functions join parts that the caller has already formatted, so
 * they quote nothing themselves.
 */
#include "support/debug.h"

#include <cstdio>

#include "support/utf8.h"

namespace kex {
namespace {

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v, const char* suffix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  out += prefix;
  out += buf;
  out += suffix;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Checks from i onward, so after a stray byte the search for valid text starts afresh.
    auto bad = check_utf8(text.substr(i));
    const std::size_t valid_end = bad ? i + bad->valid_up_to : text.size();
    while (i < valid_end) {
      auto b = static_cast<unsigned char>(text[i]);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_hex_escape(out, "\\u{", b, "}");
          } else if (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // C1 control characters (U+0080 to U+009F).
            append_hex_escape(out, "\\u{", static_cast<unsigned char>(text[i + 1]), "}");
            ++i;
          } else {
            out += text[i];
          }
      }
      ++i;
    }
    // Just one byte is escaped per round, which also guarantees progress. The bytes a, FF, b come
    // out as a\xffb.
    if (i < text.size()) {
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]), "");
      ++i;
    }
  }
  out += '"';
  return out;
}

// No fields still gives the parentheses, `Name()`, whereas debug_record drops its braces.
std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  out += '(';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f;
  }
  out += ')';
  return out;
}

std::string debug_record(std::string_view name, std::initializer_list<DebugField> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    out += f.value;
  }
  out += " }";
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += ']';
  return out;
}

std::string debug_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // to_string takes the byte as an integer, so 65 prints as 65 and not as A.
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace kex
