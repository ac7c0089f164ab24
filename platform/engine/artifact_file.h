// An artifact held where it cannot change: a sealed memory file, read once
// and checked once, that every module loaded from it maps its code and data
// from instead of copying them, in this process or in a child process that
// inherits it. A process that reads the artifact and hands it to a child
// (which then loads it) pays for the reading, the child only for mapping.
//
//   ArtifactFile::read(fd)     the bytes of a file, checked as they come in
//   engine.deserialize(file)   -> Module, code mapped from the file
//   pre.instantiate(store)     memory initialised copy-on-write from it
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/engine/error.h"
#include "support/result.h"

namespace kex::engine {

namespace internal {
struct ArtifactStorage;
}

// A system call that failed while reading an artifact: its name and errno.
struct ArtifactReadError {
  std::string_view step;  // "read", "memfd_create", ...
  int os_error = 0;
};

class ArtifactFile {
 public:
  // Reads `fd` from its position to its end into a new sealed memory file,
  // computing the checksum on the way, so that loading need not read the
  // bytes again. Bytes that are not an intact artifact are read all the
  // same: loading them fails as it would for any bytes.
  [[nodiscard]] static Result<ArtifactFile, ArtifactReadError> read(int fd);

  // The same for bytes already in memory: a private copy, checked. Modules
  // loaded from it copy their code and data (no memory file is made).
  [[nodiscard]] static ArtifactFile copy(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const;
  // Whether the bytes are in a memory file that modules can map from.
  bool is_mappable() const;

  const std::shared_ptr<const internal::ArtifactStorage>& storage() const { return storage_; }

 private:
  explicit ArtifactFile(std::shared_ptr<const internal::ArtifactStorage> storage)
      : storage_(std::move(storage)) {}
  std::shared_ptr<const internal::ArtifactStorage> storage_;
};

}  // namespace kex::engine
