/*
 * Renders and compares decode errors, and writes compact integers, length-prefixed bytes and
 * durations. Lengths go through encode_length, which guards the 32-bit limit before
 * encode_compact_u32 picks the form.
 */
#include "codec/tarno.h"

#include "support/debug.h"
#include "support/panic.h"

namespace tarno {

std::string Error::display() const {
  std::string out(desc());
  int depth = 0;
  for (const Error* c = cause(); c; c = c->cause()) {
    ++depth;
    out += ":\n";
    out.append(static_cast<std::size_t>(depth), '\t');
    out += c->desc();
  }
  if (depth > 0) out += '\n';
  return out;
}

std::string Error::debug() const {
  std::string cause_form = cause_ ? "Some(" + cause_->debug() + ")" : std::string("None");
  return kex::debug_record("Error", {{"cause", cause_form}, {"desc", kex::debug_quote(desc())}});
}

// Compares texts, so a static and an owned description with the same words are equal; the causes
// must match down the whole chain.
bool Error::operator==(const Error& o) const {
  if (desc() != o.desc()) return false;
  if (!cause_ || !o.cause_) return !cause_ && !o.cause_;
  return *cause_ == *o.cause_;
}

// The low two bits name the form: 64 becomes 257, bytes 01 01, and 16384 becomes 65538, bytes 02
// 00 01 00.
void encode_compact_u32(Output& out, std::uint32_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<std::uint8_t>(v << 2));
  } else if (v < (1u << 14)) {
    encode_uint(out, static_cast<std::uint16_t>((v << 2) | 1));
  } else if (v < (1u << 30)) {
    encode_uint(out, static_cast<std::uint32_t>((v << 2) | 2));
  } else {
    // From 2^30 on the value leaves no room for the two bits, so a separate byte carries them.
    out.push_back(3);
    encode_uint(out, v);
  }
}

Output encode_compact_u32(std::uint32_t v) {
  Output out;
  out.reserve(compact_u32_size(v));
  encode_compact_u32(out, v);
  return out;
}

void encode_length(Output& out, std::size_t len) {
  if (len > UINT32_MAX) {
    // "Attempted to serialize a collection with too many elements." is the
    // length encoder's refusal; reaching it is a broken invariant.
    kex::panic("Compact encodes length");
  }
  // The check above keeps this cast from dropping high bits.
  encode_compact_u32(out, static_cast<std::uint32_t>(len));
}

void encode_bytes(Output& out, std::span<const std::uint8_t> bytes) {
  encode_length(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void encode_duration(Output& out, kex::Duration d) {
  encode_u64(out, d.secs());
  encode_u32(out, d.subsec_nanos());
}

}  // namespace tarno
