// Frames: an unsigned 64-bit little-endian length, then that many body bytes.
// Every message between the node and a worker, and a job's single reply to its
// worker process, travels as one frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_common {

using Bytes = std::vector<std::uint8_t>;

// Writes the 8-byte length, then the body, each continued after partial writes
// and retried when interrupted. The body is not written when the length failed.
[[nodiscard]] kex::Result<void, kex::IoError> framed_send(const kex::UniqueFd& stream,
                                                          std::span<const std::uint8_t> body);
[[nodiscard]] kex::Result<void, kex::IoError> framed_send(int fd, std::span<const std::uint8_t> body);

// Reads one frame. Short reads are continued and interrupted calls retried; an
// end of stream inside the frame is UnexpectedEof "failed to fill whole
// buffer". The body buffer grows as bytes arrive, never from the announced
// length alone, so a corrupt length ends in that error, not in a huge
// allocation.
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv(const kex::UniqueFd& stream);
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv(int fd);

// Reads one frame from bytes already read to the end of a pipe: a length that
// announces more than is there gives "failed to fill whole buffer".
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv_from_bytes(std::span<const std::uint8_t> bytes);

// The frame of `body`: its length, then the body.
Bytes frame_bytes(std::span<const std::uint8_t> body);

}  // namespace kex_common
