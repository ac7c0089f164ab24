// A small JSON reader for the vector tables the crypto tests load. It accepts
// the JSON the vector files use (objects, arrays, strings with the usual
// escapes, numbers, true/false/null) and panics on anything malformed, which
// in a test shows up as a failure with the offset.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/panic.h"

namespace kex::testing {

// Turns JSON text into a tree of nodes in which the kind tells which of the other fields hold the
// value. Loading reads a whole file and passes its text to the parser, a recursive descent that
// picks a branch by the first character, calls itself for nested values and moves one shared
// offset forward. Callers then walk the finished tree by key or index and take leaves out through
// accessors that panic on the wrong kind. An object's names and values sit in two lists that must
// keep the same length and order.
class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String contents, or the number as written.
  std::vector<Json> items;
  // Object members as parallel lists (a pair would need Json complete here).
  std::vector<std::string> member_names;
  std::vector<Json> member_values;

  bool is_null() const { return kind == Kind::Null; }
  bool has(std::string_view key) const { return find(key) != nullptr; }

  const Json* find(std::string_view key) const {
    // A linear search in file order, so the first of two equal names wins. A node that is not an
    // object has no names and yields null.
    for (std::size_t i = 0; i < member_names.size(); ++i)
      if (member_names[i] == key) return &member_values[i];
    return nullptr;
  }

  const Json& operator[](std::string_view key) const {
    const Json* value = find(key);
    // Callers with optional members ask has or find first, since a missing one ends the test here.
    if (value == nullptr) kex::panic("json: no member " + std::string(key));
    return *value;
  }

  // A bad index throws std::out_of_range from at, unlike a missing key, which panics.
  const Json& operator[](std::size_t index) const { return items.at(index); }
  // Scalars and null hold no names, so their size is 0.
  std::size_t size() const { return kind == Kind::Array ? items.size() : member_names.size(); }

  const std::string& str() const {
    if (kind != Kind::String) kex::panic("json: not a string");
    return text;
  }
  bool as_bool() const {
    if (kind != Kind::Bool) kex::panic("json: not a bool");
    return boolean;
  }
  std::int64_t as_int() const {
    if (kind != Kind::Number) kex::panic("json: not a number");
    // Numbers stay text until they are asked for; stoll throws when the value does not fit 64
    // bits.
    return std::stoll(text);
  }

  static Json parse(std::string_view input) {
    std::size_t pos = 0;
    Json value = parse_value(input, pos);
    skip_space(input, pos);
    // White space may follow the value but nothing else may: "1 2" fails at offset 2.
    if (pos != input.size()) fail(pos);
    return value;
  }

  static Json load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) kex::panic("json: cannot open " + path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    // Nodes own copies of their strings, so the temporary text may go away once parse returns.
    return parse(buffer.str());
  }

 private:
  [[noreturn]] static void fail(std::size_t pos) {
    kex::panic("json: malformed at offset " + std::to_string(pos));
  }

  static void skip_space(std::string_view in, std::size_t& pos) {
    while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\n' || in[pos] == '\r' || in[pos] == '\t'))
      ++pos;
  }

  static void expect(std::string_view in, std::size_t& pos, std::string_view word) {
    // The offset does not pass the end of the input, so substr cannot throw; at the end it gives
    // an empty view, which does not match.
    if (in.substr(pos, word.size()) != word) fail(pos);
    pos += word.size();
  }

  // Writes one code point as one to four bytes, the lead byte carrying the high bits and the
  // others six bits apiece. For example 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  static std::uint32_t parse_hex4(std::string_view in, std::size_t& pos) {
    // Without this check substr would quietly return fewer than four digits near the end of the
    // input.
    if (pos + 4 > in.size()) fail(pos);
    std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(in.substr(pos, 4)), nullptr, 16));
    pos += 4;
    return v;
  }

  static std::string parse_string(std::string_view in, std::size_t& pos) {
    expect(in, pos, "\"");
    std::string out;
    while (true) {
      if (pos >= in.size()) fail(pos);
      char c = in[pos++];
      if (c == '"') return out;
      // Bytes outside escapes are copied unchanged, so UTF-8 in the input passes straight through.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= in.size()) fail(pos);
      char e = in[pos++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = parse_hex4(in, pos);
          // Code points above 0xFFFF are written in JSON as two escapes, a high and a low
          // surrogate, which are joined into one here.
          if (cp >= 0xd800 && cp < 0xdc00 && in.substr(pos, 2) == "\\u") {
            pos += 2;
            std::uint32_t low = parse_hex4(in, pos);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail(pos);
      }
    }
  }

  // Skips leading space, reads one value and leaves the offset just past it, which is what lets
  // the object and array loops look for a comma or bracket next.
  static Json parse_value(std::string_view in, std::size_t& pos) {
    skip_space(in, pos);
    if (pos >= in.size()) fail(pos);
    Json value;
    char c = in[pos];
    if (c == '{') {
      value.kind = Kind::Object;
      ++pos;
      skip_space(in, pos);
      // The empty object is handled before the loop because the loop insists on a name.
      if (pos < in.size() && in[pos] == '}') return ++pos, value;
      while (true) {
        skip_space(in, pos);
        std::string key = parse_string(in, pos);
        skip_space(in, pos);
        expect(in, pos, ":");
        value.member_names.push_back(std::move(key));
        value.member_values.push_back(parse_value(in, pos));
        skip_space(in, pos);
        if (pos < in.size() && in[pos] == ',') {
          ++pos;
          // After a comma another name must follow, so a trailing comma fails in parse_string when
          // it meets the closing brace.
          continue;
        }
        expect(in, pos, "}");
        return value;
      }
    }
    if (c == '[') {
      value.kind = Kind::Array;
      ++pos;
      skip_space(in, pos);
      // As with objects, the loop needs at least one element, so an empty array returns early.
      if (pos < in.size() && in[pos] == ']') return ++pos, value;
      while (true) {
        value.items.push_back(parse_value(in, pos));
        skip_space(in, pos);
        if (pos < in.size() && in[pos] == ',') {
          ++pos;
          continue;
        }
        expect(in, pos, "]");
        return value;
      }
    }
    if (c == '"') {
      value.kind = Kind::String;
      value.text = parse_string(in, pos);
      return value;
    }
    if (c == 't') {
      expect(in, pos, "true");
      value.kind = Kind::Bool;
      value.boolean = true;
      return value;
    }
    if (c == 'f') {
      expect(in, pos, "false");
      value.kind = Kind::Bool;
      return value;
    }
    if (c == 'n') {
      expect(in, pos, "null");
      // A new node is already Null, so there is nothing to set.
      return value;
    }
    std::size_t start = pos;
    while (pos < in.size() && (std::isdigit(static_cast<unsigned char>(in[pos])) || in[pos] == '-' ||
                               in[pos] == '+' || in[pos] == '.' || in[pos] == 'e' || in[pos] == 'E'))
      ++pos;
    // No number characters at all means the first character starts no known value; this also
    // catches a trailing comma in an array.
    if (start == pos) fail(pos);
    value.kind = Kind::Number;
    value.text = std::string(in.substr(start, pos - start));
    return value;
  }
};

// Decodes lower- or upper-case hex; panics on odd length or a bad digit.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) kex::panic("hex: odd length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    kex::panic("hex: bad digit");
  };
  // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  return out;
}

// Takes a range whose elements convert to bytes and writes two lower-case digits for each, so
// from_hex reverses it.
template <typename Bytes>
std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace kex::testing
