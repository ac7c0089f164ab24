/*
 * Closes owned descriptors, creates pipes and moves bytes over raw descriptors, with failed system
 * calls returned as IoError. The transfer functions borrow the descriptor and never close it.
 */
#include "support/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kex {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void, IoError> UniqueFd::close() {
  // Ownership is dropped before the system call, so the destructor cannot close the same number
  // again.
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return Err(IoError::last_os_error());
  return {};
}

Result<PipeEnds, IoError> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec as it creates the pipe, leaving no gap in which another thread's fork
  // and exec could inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(IoError::last_os_error());
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<void, IoError> write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      // An interrupted call transferred nothing, so p and len are still right for the retry.
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    if (n == 0) return Err(IoError::simple(IoErrorKind::WriteZero, "failed to write whole buffer"));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> read_exact(int fd, void* data, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    if (n == 0) return Err(IoError::simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> read_to_end(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os_error());
    }
    if (n == 0) return {};
    // Bytes appended before a later read error stay in out.
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace kex
