/*
 * Moves length-prefixed frames over file descriptors: eight little-endian bytes of length, then
 * the body. Sending writes the prefix and then the pieces in order. Receiving goes through
 * FrameReader, which keeps its place in header and body between read_some calls, so a frame may
 * arrive in fragments; take_body then releases the body, but only once the frame is complete.
 */
#include "node/core/kex/common/frame_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace kex_common {
namespace {

kex::IoError unexpected_eof() {
  return kex::IoError::simple(kex::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::uint64_t read_le64(const std::uint8_t* b) {
  std::uint64_t n = 0;
  // Widened before shifting, since a promoted int cannot be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return n;
}

void write_le64(std::uint8_t* b, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The first read of a body asks for at most this much; once it has come, the
// announced length is reserved.
constexpr std::size_t kFirstChunk = 64 * 1024;

}  // namespace

kex::Result<void, kex::IoError> framed_send(int fd, std::span<const std::uint8_t> body) {
  // The braces select the list overload; a bare body would call this same function again.
  return framed_send(fd, {body});
}

kex::Result<void, kex::IoError> framed_send(
    int fd, std::initializer_list<std::span<const std::uint8_t>> body_pieces) {
  std::uint64_t length = 0;
  for (auto piece : body_pieces) length += piece.size();
  std::uint8_t len[8];
  write_le64(len, length);
  // The prefix covers the sum of the pieces, so the receiver sees one body. A failure after this
  // point leaves a partial frame on the stream.
  KEX_TRY(kex::write_all(fd, len, sizeof len));
  for (auto piece : body_pieces) KEX_TRY(kex::write_all(fd, piece.data(), piece.size()));
  return {};
}

kex::Result<void, kex::IoError> framed_send(const kex::UniqueFd& stream, std::span<const std::uint8_t> body) {
  return framed_send(stream.get(), body);
}

void FrameReader::make_room() {
  if (got_ >= kFirstChunk && body_.capacity() < length_) {
    // Address space only: a length no allocation can back leaves the buffer
    // growing with the bytes as before.
    try {
      body_.reserve(static_cast<std::size_t>(length_));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  // Zero-filled ahead of the bytes by at most what has arrived so far.
  const std::uint64_t wanted = std::max<std::size_t>(kFirstChunk, 2 * got_);
  body_.resize(static_cast<std::size_t>(std::min(length_, wanted)));
}

// Makes at most one successful read per call, retrying only on EINTR. Requests stop at the end of
// the header or body, so bytes of a following frame stay in the stream. A limit of zero would look
// like EndOfStream.
kex::Result<FrameReader::Progress, kex::IoError> FrameReader::read_some(int fd, std::size_t limit) {
  for (;;) {
    std::uint8_t* into;
    std::size_t want;
    if (header_got_ < kHeaderSize) {
      into = header_ + header_got_;
      want = kHeaderSize - header_got_;
    } else {
      if (got_ == body_.size()) make_room();
      into = body_.data() + got_;
      want = body_.size() - got_;
    }
    ssize_t r = ::read(fd, into, std::min(want, limit));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Progress::WouldBlock;
      return kex::Err(kex::IoError::last_os_error());
    }
    if (r == 0) return Progress::EndOfStream;
    if (header_got_ < kHeaderSize) {
      header_got_ += static_cast<std::size_t>(r);
      // The length is valid only once the eighth header byte is in.
      if (header_got_ == kHeaderSize) length_ = read_le64(header_);
    } else {
      got_ += static_cast<std::size_t>(r);
    }
    return complete() ? Progress::Complete : Progress::Partial;
  }
}

kex::Result<Bytes, kex::IoError> FrameReader::take_body() {
  if (!complete()) return kex::Err(unexpected_eof());
  body_.resize(got_);
  // Moves the buffer out without resetting the counters, so take it once.
  return std::move(body_);
}

kex::Result<Bytes, kex::IoError> framed_recv(int fd) {
  FrameReader reader;
  for (;;) {
    auto progress = KEX_TRY(reader.read_some(fd));
    // A stream that ends early also goes to take_body, which turns the unfinished frame into
    // UnexpectedEof.
    if (progress == FrameReader::Progress::Complete || progress == FrameReader::Progress::EndOfStream)
      return reader.take_body();
  }
}

kex::Result<Bytes, kex::IoError> framed_recv(const kex::UniqueFd& stream) {
  return framed_recv(stream.get());
}

kex::Result<Bytes, kex::IoError> framed_recv_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return kex::Err(unexpected_eof());
  const std::uint64_t n = read_le64(bytes.data());
  // Subtracting from the size, already known to be at least 8, avoids the overflow that 8 + n
  // could hit for a huge n. Bytes after the body are ignored.
  if (bytes.size() - 8 < n) return kex::Err(unexpected_eof());
  auto body = bytes.subspan(8, static_cast<std::size_t>(n));
  return Bytes(body.begin(), body.end());
}

Bytes frame_bytes(std::span<const std::uint8_t> body) {
  Bytes out(8 + body.size());
  write_le64(out.data(), body.size());
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

}  // namespace kex_common
