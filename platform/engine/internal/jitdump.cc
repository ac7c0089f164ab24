/*
 * Writes the file through which perf learns the names and bytes of code generated at run time.
 * open creates or reopens the process's file, maps it, and writes a header if the file is empty;
 * record_code then appends one record per call. Header and records are each built in memory and
 * passed to write_all, with numbers in the machine's own byte order.
 */
#include "platform/engine/internal/jitdump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kex::engine::internal {
namespace {

constexpr std::uint32_t kMagic = 0x4A695444;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMachineX86_64 = 62;
constexpr std::uint32_t kCodeLoad = 0;

// perf can match these times to its samples only when it records with the same clock.
std::uint64_t monotonic_nanoseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// Continues after short writes and interrupted calls. On false, part of the bytes may already be
// in the file.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<JitDump>, Error> JitDump::open() {
  const char* dir = std::getenv("JITDUMPDIR");
  std::unique_ptr<JitDump> dump(new JitDump());
  dump->path_ =
      std::string(dir != nullptr && *dir != '\0' ? dir : ".") + "/jit-" + std::to_string(getpid()) + ".dump";
  dump->fd_ = ::open(dump->path_.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0644);
  if (dump->fd_ < 0) return Err(Error::text("cannot open " + dump->path_ + ": " + std::strerror(errno)));
  // perf finds the file through this executable mapping of it.
  dump->marker_ = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_EXEC,
                       MAP_PRIVATE, dump->fd_, 0);
  if (dump->marker_ == MAP_FAILED) {
    // MAP_FAILED is not null, so it is reset to keep the destructor from unmapping it; the
    // destructor still closes the descriptor on this return.
    dump->marker_ = nullptr;
    return Err(Error::text("cannot map " + dump->path_ + ": " + std::strerror(errno)));
  }
  // Only an empty file gets a header, so reopening one appends records after the existing ones.
  // The 40 is the header's own size: six 32-bit and two 64-bit fields.
  if (lseek(dump->fd_, 0, SEEK_END) == 0) {
    std::vector<std::uint8_t> header;
    put(header, kMagic);
    put(header, kVersion);
    put(header, std::uint32_t{40});
    put(header, kMachineX86_64);
    put(header, std::uint32_t{0});
    put(header, static_cast<std::uint32_t>(getpid()));
    put(header, monotonic_nanoseconds());
    put(header, std::uint64_t{0});
    if (!write_all(dump->fd_, header)) return Err(Error::text("cannot write " + dump->path_));
  }
  return dump;
}

JitDump::~JitDump() {
  if (marker_ != nullptr) munmap(marker_, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  if (fd_ >= 0) close(fd_);
}

void JitDump::record_code(const std::string& name, const void* code, std::uint64_t size) {
  // Held through the write, so indices follow file order and records of different threads do not
  // mix.
  std::lock_guard guard(lock_);
  std::vector<std::uint8_t> record;
  // 16 bytes of id, size and time, then process and thread ids, four 64-bit fields, the name with
  // its terminating zero, and the code. Name "f" with 10 bytes of code gives 68.
  const auto total = static_cast<std::uint32_t>(16 + 4 + 4 + 8 * 4 + name.size() + 1 + size);
  put(record, kCodeLoad);
  put(record, total);
  put(record, monotonic_nanoseconds());
  put(record, static_cast<std::uint32_t>(getpid()));
  put(record, static_cast<std::uint32_t>(syscall(SYS_gettid)));
  // The format has separate fields for the virtual address and the code address; here they are
  // equal.
  put(record, reinterpret_cast<std::uint64_t>(code));
  put(record, reinterpret_cast<std::uint64_t>(code));
  put(record, size);
  put(record, next_index_++);
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(0);
  const auto* bytes = static_cast<const std::uint8_t*>(code);
  record.insert(record.end(), bytes, bytes + size);
  (void)write_all(fd_, record);
}

}  // namespace kex::engine::internal
