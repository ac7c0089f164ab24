/*
 * Keeps a copy of the artifact in memory and reads the file again only when the copy may be out of
 * date. Each call to current() opens and stats the file and compares the result with the identity
 * stored at the last read; after a fresh read, is_racy decides whether the next call may reuse the
 * copy at all.
 */
#include "node/core/kex/runling/artifact_reader.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kex_runling {
namespace {

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The change time is compared as well because a program can set the modification time back, while
// the change time moves on.
bool ArtifactReader::same(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

// A write after the read moves the file's timestamps past the read's time,
// hence past what was recorded, unless the recorded ones lie within a grain
// of that time.
bool ArtifactReader::is_racy(const Identity& identity, const timespec& read_at) const {
  // With a read at 100 s and a grain of 2 s the border is 98 s: a file last touched at 97 s counts
  // as settled, one touched at exactly 98 s does not.
  const timespec settled{read_at.tv_sec - static_cast<time_t>(grain_.count()), read_at.tv_nsec};
  return !before(identity.modified, settled) || !before(identity.changed, settled);
}

kex::Result<const kex::engine::ArtifactFile*, kex::IoError> ArtifactReader::current() {
  // Taken before the open, so that a slow open or read cannot make a recent timestamp look old
  // enough.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  kex::UniqueFd file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return kex::Err(kex::IoError::last_os_error());
  struct stat st{};
  if (fstat(file.get(), &st) != 0) return kex::Err(kex::IoError::last_os_error());
  const Identity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (artifact_ && reusable_ && same(identity, identity_)) return &*artifact_;
  // Dropped before the read: if that fails, the next call finds no copy and tries again. This also
  // ends the life of the pointer returned earlier.
  artifact_.reset();
  file_.reset();
  auto read = kex::engine::ArtifactFile::read(file.get());
  if (!read) return kex::Err(kex::IoError::from_os(read.error().os_error));
  artifact_ = std::move(read).value();
  file_ = std::move(file);
  identity_ = identity;
  reusable_ = !is_racy(identity, now);
  return &*artifact_;
}

}  // namespace kex_runling
