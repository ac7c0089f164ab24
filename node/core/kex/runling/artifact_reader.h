// The artifact as the execution worker holds it for its jobs: the file
// "artifact" read into a sealed memory file (checked as it is read), which a
// job inherits and maps its code and data from. The file is read again for
// a request whenever it may differ from what was read: another file under
// the name, or the same file changed. A job never sees a change: the memory
// file cannot change.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/engine/artifact_file.h"
#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_runling {

class ArtifactReader {
 public:
  // The coarsest timestamps a worker directory's file system may keep (FAT
  // keeps two seconds): a change within this time of a read might leave
  // them as they were.
  static constexpr std::chrono::seconds kTimestampGrain{2};

  explicit ArtifactReader(std::string path, std::chrono::seconds timestamp_grain = kTimestampGrain)
      : path_(std::move(path)), grain_(timestamp_grain) {}

  // The artifact as the file holds it now, or the error of opening or
  // reading it (the I/O error's display form is what CouldNotOpenFile
  // carries). Valid until the next call.
  kex::Result<const kex::engine::ArtifactFile*, kex::IoError> current();

 private:
  // What tells one state of the file from another.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
  };
  static bool same(const Identity& a, const Identity& b);
  // Whether a change to the file could still come with the same timestamps
  // as the state read.
  bool is_racy(const Identity& identity, const timespec& read_at) const;

  std::string path_;
  std::chrono::seconds grain_;
  // Kept open, so that its inode number cannot pass to a new file.
  kex::UniqueFd file_;
  Identity identity_;
  bool reusable_ = false;
  std::optional<kex::engine::ArtifactFile> artifact_;
};

}  // namespace kex_runling
