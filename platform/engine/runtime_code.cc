// Machine code: the image mapped executable and registered with the trap
// handlers, and the way back from a program counter to a function.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/engine/engine.h"
#include "platform/engine/internal/decoder.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/trap_handler.h"

namespace kex::engine {

// `base` is set only once load has succeeded, so an image that failed earlier has nothing to
// release. The range is unregistered before it is unmapped, so a lookup cannot attribute an
// address to this module after the kernel has reused it.
CodeImage::~CodeImage() {
  if (base == nullptr) return;
  internal::unregister_code(base);
  munmap(base, mapped);
}

namespace {

// A copy of the code in memory of its own, made executable.
void* copy_code(std::span<const std::uint8_t> image, std::size_t mapped) {
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  std::memcpy(p, image.data(), image.size());
  // The pages are writable first and executable afterwards, never both at once.
  if (mprotect(p, mapped, PROT_READ | PROT_EXEC) != 0) {
    // munmap may change errno, which load still needs for its message.
    const int error = errno;
    munmap(p, mapped);
    errno = error;
    return MAP_FAILED;
  }
  return p;
}

}  // namespace

// Maps the code straight from the artifact's file where possible and otherwise falls back to a
// private copy. `owner` is what a later lookup of an address in this range returns.
Result<std::unique_ptr<CodeImage>, Error> CodeImage::load(const internal::ArtifactStorage& artifact,
                                                          internal::ArtifactRegion region,
                                                          const void* owner) {
  auto code = std::make_unique<CodeImage>();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes map 8192. An empty region still
  // gets one page, because mmap refuses a length of zero.
  code->mapped = std::max<std::size_t>((region.size + page - 1) / page * page, page);
  // Starts as failed, so a skipped file mapping and a refused one both lead to the copy. The file
  // can be mapped only at an offset that is a multiple of the page size.
  void* p = MAP_FAILED;
  // Past the code the file holds zeros up to the page's end.
  if (artifact.fd >= 0 && region.size != 0 && region.position % page == 0)
    p = mmap(nullptr, code->mapped, PROT_READ | PROT_EXEC, MAP_PRIVATE, artifact.fd,
             static_cast<off_t>(region.position));
  if (p == MAP_FAILED) p = copy_code({artifact.data + region.position, region.size}, code->mapped);
  if (p == MAP_FAILED) return Err(Error::text("cannot map code: " + std::string(std::strerror(errno))));
  // `base` is still null here, so the destructor will not release the mapping and the failure path
  // has to.
  if (!internal::register_code(p, code->mapped, owner)) {
    munmap(p, code->mapped);
    return Err(Error::text("too many modules are loaded at once"));
  }
  code->base = static_cast<std::uint8_t*>(p);
  return code;
}

// Pairs of start offset and function index, sorted by offset and built on first use, also when
// several threads ask at once. Imports come first in the index space: with 2 imports the stubs are
// functions 0 and 1, and function_offsets[0] is function 2.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ModuleState::code_map() const {
  std::call_once(code_map_made_, [this] {
    const std::uint32_t imported = module.imported_funcs;
    for (std::uint32_t i = 0; i < stub_offsets.size(); ++i) code_map_.emplace_back(stub_offsets[i], i);
    for (std::uint32_t i = 0; i < function_offsets.size(); ++i)
      code_map_.emplace_back(function_offsets[i], imported + i);
    // Trampolines are entered as boundaries; without them their addresses would count as part of
    // the function before.
    for (std::uint32_t offset : trampoline_offsets) code_map_.emplace_back(offset, kNoFunction);
    std::sort(code_map_.begin(), code_map_.end());
  });
  return code_map_;
}

// Finds the last entry that starts at or before `offset`. With starts 0, 64 and a trampoline at
// 128, offsets 64 and 100 both give the entry at 64, and 130 gives nothing.
std::optional<ModuleState::CodeLocation> ModuleState::locate(std::uint32_t offset) const {
  const auto& map = code_map();
  // Pairing the offset with kNoFunction puts an entry that starts exactly there before the result.
  // This needs kNoFunction to be no smaller than any function index.
  auto it = std::upper_bound(map.begin(), map.end(), std::make_pair(offset, kNoFunction));
  if (it == map.begin() || std::prev(it)->second == kNoFunction) return std::nullopt;
  return CodeLocation{std::prev(it)->second, std::prev(it)->first};
}

// The binary search relies on the decoded names being sorted by index. A function without a name
// gives an empty view. Callers that may outlive the module must copy the name, as symbolize does.
std::string_view ModuleState::function_name(std::uint32_t index) const {
  std::call_once(names_decoded_, [this] { function_names_ = internal::decode_function_names(name_section); });
  auto it = std::lower_bound(function_names_.begin(), function_names_.end(), index,
                             [](const auto& entry, std::uint32_t i) { return entry.first < i; });
  if (it == function_names_.end() || it->first != index) return {};
  return it->second;
}

namespace {

// A name comes from the module, so it is shown so that it cannot pass for
// something else: control characters escaped (no name starts a line of its
// own), and at most kShownNameBytes of it, cut between characters.
constexpr std::size_t kShownNameBytes = 512;

std::string shown_name(std::string_view name) {
  std::string out;
  std::size_t end = name.size();
  if (end > kShownNameBytes) {
    // name[end] is the first byte left out. If a three-byte character fills bytes 511 to 513, byte
    // 512 is a continuation byte, so the cut moves back to 511 and drops the whole character.
    end = kShownNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  }
  for (std::size_t k = 0; k < end; ++k) {
    const auto c = static_cast<unsigned char>(name[k]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (end < name.size()) out += "...";
  return out;
}

}  // namespace

// One line per frame, such as "    0: func[3] name+0x1f", with no newline after the last.
std::string backtrace_text(const Trap& trap) {
  std::string out;
  for (std::size_t k = 0; k < trap.backtrace.size(); ++k) {
    const BacktraceFrame& frame = trap.backtrace[k];
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", frame.code_offset);
    if (k != 0) out += '\n';
    out += "    " + std::to_string(k) + ": func[" + std::to_string(frame.function) + "]";
    if (!frame.name.empty()) out += " " + shown_name(frame.name);
    out += offset;
  }
  return out;
}

// A return address is looked up one byte back, inside its call.
std::vector<BacktraceFrame> symbolize(const internal::GuestTrap& trap) {
  std::vector<BacktraceFrame> out;
  for (std::size_t k = 0; k < trap.frame_count; ++k) {
    const std::uintptr_t pc = trap.frames[k];
    // Frame 0 is the trapping instruction itself and is looked up as it is. The others are return
    // addresses, which may already lie in the next function when the call was the last
    // instruction.
    const std::uintptr_t inside = pc - (k == 0 ? 0 : 1);
    const auto* module = static_cast<const ModuleState*>(internal::code_owner(inside));
    // Frames outside registered code are left out, as are trampolines below, so the printed
    // numbers count only the frames kept.
    if (module == nullptr) continue;
    const auto base = reinterpret_cast<std::uintptr_t>(module->code->base);
    auto location = module->locate(static_cast<std::uint32_t>(inside - base));
    if (!location) continue;
    // The offset uses `pc`, not the address looked up: a function starting at 64 with return
    // address 100 is found through 99 and shown as +0x24.
    out.push_back(BacktraceFrame{location->function, std::string(module->function_name(location->function)),
                                 static_cast<std::uint32_t>(pc - base - location->start)});
  }
  return out;
}

// One code-load record per function and stub, sized up to the next entry.
void record_for_profiler(internal::JitDump& dump, const ModuleState& module) {
  const auto& map = module.code_map();
  for (std::size_t k = 0; k < map.size(); ++k) {
    if (map[k].second == ModuleState::kNoFunction) continue;
    // Trampolines get no record but still end the one before. The last entry ends at the image
    // size, not at the page-rounded mapping: starts 0 and 64 in an image of 200 bytes give sizes
    // 64 and 136.
    const std::uint64_t end = k + 1 < map.size() ? map[k + 1].first : module.image_size;
    dump.record_code("wasm-function[" + std::to_string(map[k].second) + "]", module.code->base + map[k].first,
                     end - map[k].first);
  }
}

}  // namespace kex::engine
