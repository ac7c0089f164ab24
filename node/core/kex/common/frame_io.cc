#include "node/core/kex/common/frame_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kex_common {
namespace {

kex::IoError unexpected_eof() {
  return kex::IoError::simple(kex::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

std::uint64_t read_le64(const std::uint8_t* b) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return n;
}

void write_le64(std::uint8_t* b, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// The first read of a body asks for at most this much; later reads double
// what has arrived so far.
constexpr std::size_t kFirstChunk = 64 * 1024;

}  // namespace

kex::Result<void, kex::IoError> framed_send(int fd, std::span<const std::uint8_t> body) {
  std::uint8_t len[8];
  write_le64(len, body.size());
  KEX_TRY(kex::write_all(fd, len, sizeof len));
  return kex::write_all(fd, body.data(), body.size());
}

kex::Result<void, kex::IoError> framed_send(const kex::UniqueFd& stream, std::span<const std::uint8_t> body) {
  return framed_send(stream.get(), body);
}

kex::Result<Bytes, kex::IoError> framed_recv(int fd) {
  std::uint8_t len[8];
  KEX_TRY(kex::read_exact(fd, len, sizeof len));
  const std::uint64_t n = read_le64(len);
  Bytes body;
  std::size_t got = 0;
  while (got < n) {
    if (got == body.size()) {
      // Grow by what has arrived so far, never by what was announced.
      body.resize(
          static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::size_t>(kFirstChunk, 2 * got))));
    }
    ssize_t r = ::read(fd, body.data() + got, body.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kex::Err(kex::IoError::last_os_error());
    }
    if (r == 0) return kex::Err(unexpected_eof());
    got += static_cast<std::size_t>(r);
  }
  return body;
}

kex::Result<Bytes, kex::IoError> framed_recv(const kex::UniqueFd& stream) {
  return framed_recv(stream.get());
}

kex::Result<Bytes, kex::IoError> framed_recv_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return kex::Err(unexpected_eof());
  const std::uint64_t n = read_le64(bytes.data());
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
