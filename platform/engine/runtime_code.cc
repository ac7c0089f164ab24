// Machine code: the image mapped executable and registered with the trap
// handlers, and the way back from a program counter to a function.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/engine/engine.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/trap_handler.h"

namespace kex::engine {

CodeImage::~CodeImage() {
  if (base == nullptr) return;
  internal::unregister_code(base);
  munmap(base, mapped);
}

Result<std::unique_ptr<CodeImage>, Error> CodeImage::load(std::span<const std::uint8_t> image,
                                                          const void* owner) {
  auto code = std::make_unique<CodeImage>();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  code->mapped = std::max<std::size_t>((image.size() + page - 1) / page * page, page);
  void* p = mmap(nullptr, code->mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Err(Error::text("cannot map code: " + std::string(std::strerror(errno))));
  std::memcpy(p, image.data(), image.size());
  if (mprotect(p, code->mapped, PROT_READ | PROT_EXEC) != 0) {
    munmap(p, code->mapped);
    return Err(Error::text("cannot make code executable: " + std::string(std::strerror(errno))));
  }
  if (!internal::register_code(p, code->mapped, owner)) {
    munmap(p, code->mapped);
    return Err(Error::text("too many modules are loaded at once"));
  }
  code->base = static_cast<std::uint8_t*>(p);
  return code;
}

std::uint32_t ModuleState::function_at(std::uint32_t offset) const {
  auto it = std::upper_bound(code_map.begin(), code_map.end(), std::make_pair(offset, kNoFunction));
  if (it == code_map.begin()) return kNoFunction;
  return std::prev(it)->second;
}

std::string backtrace_text(const Trap& trap) {
  if (trap.backtrace.empty()) return {};
  std::string out = "wasm backtrace:\n";
  for (std::size_t k = 0; k < trap.backtrace.size(); ++k)
    out += "    " + std::to_string(k) + ": func[" + std::to_string(trap.backtrace[k]) + "]\n";
  return out;
}

// Function indices of the recorded program counters; return addresses are
// looked up one byte back, inside the call.
std::vector<std::uint32_t> symbolize(const internal::GuestTrap& trap) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < trap.frame_count; ++k) {
    const std::uintptr_t pc = trap.frames[k] - (k == 0 ? 0 : 1);
    const auto* module = static_cast<const ModuleState*>(internal::code_owner(pc));
    if (module == nullptr) continue;
    const std::uint32_t index = module->function_at(
        static_cast<std::uint32_t>(pc - reinterpret_cast<std::uintptr_t>(module->code->base)));
    if (index != ModuleState::kNoFunction) out.push_back(index);
  }
  return out;
}

// One code-load record per function and stub, sized up to the next entry.
void record_for_profiler(internal::JitDump& dump, const ModuleState& module) {
  const auto& map = module.code_map;
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (map[k].second == ModuleState::kNoFunction) continue;
    const std::uint64_t end = k + 1 < map.size() ? map[k + 1].first : module.image_size;
    dump.record_code("wasm-function[" + std::to_string(map[k].second) + "]", module.code->base + map[k].first,
                     end - map[k].first);
  }
}

}  // namespace kex::engine
