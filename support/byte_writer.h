// Writers of bytes in the shortest LEB128 forms and little-endian, into a
// byte vector or into a ByteCount: the module writer and the artifact writer
// measure their output with the same code that writes it, then write it once
// into a buffer of that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kex {

// Counts the bytes that writing would append.
class ByteCount {
 public:
  void push_back(std::uint8_t) { ++size_; }
  void add(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

inline void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
inline void append_bytes(ByteCount& out, std::span<const std::uint8_t> bytes) { out.add(bytes.size()); }

inline void append_zeros(std::vector<std::uint8_t>& out, std::size_t n) { out.resize(out.size() + n, 0); }
inline void append_zeros(ByteCount& out, std::size_t n) { out.add(n); }

// `Out` is a byte vector, a ByteCount, or anything with push_back(std::uint8_t).
template <class Out>
void append_leb(Out& out, std::uint64_t v) {
  do {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

// The shortest signed form of a value does not depend on the width it came
// in: an i32 and the same value as an i64 write the same bytes.
template <class Out>
void append_sleb(Out& out, std::int64_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;  // arithmetic shift: the sign is kept
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

template <class Out>
void append_u32_le(Out& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <class Out>
void append_u64_le(Out& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace kex
