// For tests and benchmarks: artifact bytes as the execution worker holds
// them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/engine/engine.h"
#include "support/panic.h"

namespace kex::engine::testing {

// `bytes` read back through a file: into a sealed memory file, checked on
// the way. Panics where the file cannot be made or read.
inline ArtifactFile read_through_file(std::span<const std::uint8_t> bytes) {
  char path[] = "/tmp/engine_artifact_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) panic("mkstemp");
  unlink(path);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) panic("write");
  lseek(fd, 0, SEEK_SET);
  auto file = ArtifactFile::read(fd);
  close(fd);
  if (!file) panic(std::string("ArtifactFile::read: ") + std::string(file.error().step));
  return std::move(file).value();
}

}  // namespace kex::engine::testing
