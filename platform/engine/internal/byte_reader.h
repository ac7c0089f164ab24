// A cursor over module bytes with the binary format's primitive decoders.
// Every failure names what was being read and the offset of the failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/engine/error.h"
#include "support/result.h"

namespace kex::engine::internal {

class ByteReader {
 public:
  ByteReader(std::span<const std::uint8_t> bytes, std::size_t base_offset)
      : bytes_(bytes), base_(base_offset) {}

  std::size_t position() const { return pos_; }
  std::size_t offset() const { return base_ + pos_; }  // in the whole module
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  Error fail(std::string_view what) const;

  Result<std::uint8_t, Error> u8(std::string_view what);
  Result<std::uint32_t, Error> u32(std::string_view what);
  Result<std::int32_t, Error> s32(std::string_view what);
  Result<std::int64_t, Error> s64(std::string_view what);
  Result<std::int64_t, Error> s33(std::string_view what);
  // The next byte, not consumed.
  Result<std::uint8_t, Error> peek(std::string_view what) const;
  Result<std::uint32_t, Error> fixed32(std::string_view what);
  Result<std::uint64_t, Error> fixed64(std::string_view what);
  Result<std::span<const std::uint8_t>, Error> bytes(std::size_t count, std::string_view what);
  // A length-prefixed UTF-8 name.
  Result<std::string, Error> name(std::string_view what);

 private:
  Result<std::uint64_t, Error> leb(unsigned bits, bool is_signed, std::string_view what);

  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kex::engine::internal
