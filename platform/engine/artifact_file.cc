#include "platform/engine/artifact_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/runtime_state.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace kex::engine {
namespace {

using internal::ArtifactStorage;

// Read in pieces of this size, each hashed as it arrives: the bytes are
// checked in the same pass that reads them.
constexpr std::size_t kReadPiece = 1 << 20;

std::size_t page_up(std::size_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// Code is mapped executable from the file. Kernels that know MFD_EXEC may
// otherwise make memory files non-executable; older ones refuse the flag, and
// a kernel set to forbid executable memory files refuses it too. Without it
// the code is copied when it cannot be mapped (CodeImage::load).
int create_memory_file() {
  const int fd = memfd_create("ember-artifact", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd >= 0) return fd;
  return memfd_create("ember-artifact", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

// The file's bytes written into `storage`'s memory file, mapped writable
// while they come in and hashed piece by piece.
class MemoryFileWriter {
 public:
  explicit MemoryFileWriter(ArtifactStorage& storage) : storage_(storage), hash_(XXH3_createState()) {
    XXH3_64bits_reset(hash_);
  }
  ~MemoryFileWriter() {
    unmap();
    XXH3_freeState(hash_);
  }

  Result<void, ArtifactReadError> reserve(std::size_t capacity) {
    unmap();
    capacity = page_up(std::max<std::size_t>(capacity, 1));
    if (ftruncate(storage_.fd, static_cast<off_t>(capacity)) != 0)
      return Err(ArtifactReadError{"ftruncate", errno});
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, storage_.fd, 0);
    if (p == MAP_FAILED) return Err(ArtifactReadError{"mmap", errno});
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = capacity;
    return {};
  }

  Result<void, ArtifactReadError> read_all(int fd) {
    for (;;) {
      if (size_ == capacity_) KEX_TRY(reserve(capacity_ * 2));
      const ssize_t n = ::read(fd, data_ + size_, std::min(kReadPiece, capacity_ - size_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(ArtifactReadError{"read", errno});
      if (n == 0) return {};
      hash(size_, static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
  }

  bool checksum_matches() const {
    return internal::artifact_carries_checksum({data_, size_}, XXH3_64bits_digest(hash_));
  }
  std::size_t size() const { return size_; }
  void unmap() {
    if (data_ != nullptr) munmap(data_, capacity_);
    data_ = nullptr;
  }

 private:
  void hash(std::size_t from, std::size_t count) {
    const std::size_t start = std::max(from, internal::kChecksummedFrom);
    if (from + count > start) XXH3_64bits_update(hash_, data_ + start, from + count - start);
  }

  ArtifactStorage& storage_;
  XXH3_state_t* hash_;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Seals the memory file at its final size and maps it read-only for good.
// The mapping is private: kernels before 6.7 refuse any shared mapping of a
// write-sealed file, even a read-only one; never written, it shows the file.
Result<void, ArtifactReadError> seal(ArtifactStorage& storage, std::size_t size) {
  if (ftruncate(storage.fd, static_cast<off_t>(size)) != 0) return Err(ArtifactReadError{"ftruncate", errno});
  if (fcntl(storage.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return Err(ArtifactReadError{"sealing the memory file", errno});
  storage.size = size;
  if (size == 0) return {};
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, storage.fd, 0);
  if (p == MAP_FAILED) return Err(ArtifactReadError{"mmap", errno});
  storage.data = static_cast<const std::uint8_t*>(p);
  storage.mapped = size;
  return {};
}

}  // namespace

namespace internal {

ArtifactStorage::~ArtifactStorage() {
  if (mapped != 0) munmap(const_cast<std::uint8_t*>(data), mapped);
  if (fd >= 0) close(fd);
}

}  // namespace internal

Result<ArtifactFile, ArtifactReadError> ArtifactFile::read(int fd) {
  auto storage = std::make_shared<ArtifactStorage>();
  storage->fd = create_memory_file();
  if (storage->fd < 0) return Err(ArtifactReadError{"memfd_create", errno});
  struct stat st{};
  const std::size_t expected =
      fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  MemoryFileWriter writer(*storage);
  // One byte more than the file holds, so that its end is seen without
  // growing the memory file.
  KEX_TRY(writer.reserve(expected + 1));
  KEX_TRY(writer.read_all(fd));
  storage->checksum_checked = writer.checksum_matches();
  const std::size_t size = writer.size();
  writer.unmap();
  KEX_TRY(seal(*storage, size));
  return ArtifactFile(std::move(storage));
}

ArtifactFile ArtifactFile::copy(std::span<const std::uint8_t> bytes) {
  auto storage = std::make_shared<ArtifactStorage>();
  storage->copy = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(storage->copy.get(), bytes.data(), bytes.size());
  storage->data = storage->copy.get();
  storage->size = bytes.size();
  const std::span<const std::uint8_t> copied(storage->data, storage->size);
  storage->checksum_checked =
      internal::artifact_carries_checksum(copied, internal::artifact_checksum(copied));
  return ArtifactFile(std::move(storage));
}

std::span<const std::uint8_t> ArtifactFile::bytes() const { return {storage_->data, storage_->size}; }

bool ArtifactFile::is_mappable() const { return storage_->fd >= 0; }

}  // namespace kex::engine
