// Profiling in the jitdump format that `perf inject --jit` reads: a file
// "jit-PID.dump" in $JITDUMPDIR (or the current directory), mapped
// executable once so that perf records where it is, with one code-load
// record per guest function as modules are loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/engine/error.h"
#include "support/result.h"

namespace kex::engine::internal {

class JitDump {
 public:
  // Opens (or appends to) this process's dump file.
  [[nodiscard]] static Result<std::unique_ptr<JitDump>, Error> open();
  ~JitDump();
  JitDump(const JitDump&) = delete;
  JitDump& operator=(const JitDump&) = delete;

  // Records `size` bytes of code at `code` under `name`. Failures to write
  // are ignored: profiling never changes what the program does.
  void record_code(const std::string& name, const void* code, std::uint64_t size);

  const std::string& path() const { return path_; }

 private:
  JitDump() = default;
  std::mutex lock_;
  int fd_ = -1;
  void* marker_ = nullptr;
  std::uint64_t next_index_ = 0;
  std::string path_;
};

}  // namespace kex::engine::internal
