// The runtime's objects behind the handles of engine.h.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/engine/artifact_file.h"
#include "platform/engine/engine.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/jitdump.h"
#include "platform/engine/internal/limits.h"
#include "platform/engine/internal/module.h"
#include "platform/engine/internal/trap_handler.h"

namespace kex::engine {

struct EngineState {
  Config config;
  std::unique_ptr<internal::JitDump> jitdump;  // with ProfilingStrategy::JitDump
  std::mutex signatures_lock;
  std::unordered_map<std::string, std::uint32_t> signatures;

  // The engine-wide id of a function type, the same for equal types of any
  // module, so call_indirect can compare types across instances.
  std::uint32_t signature_id(const FuncType& type);
};

// The bytes behind an ArtifactFile: a sealed memory file mapped read-only,
// or (fd -1) a private copy.
struct internal::ArtifactStorage {
  int fd = -1;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t mapped = 0;
  std::unique_ptr<std::uint8_t[]> copy;
  // The checksum was found to match as the bytes came in; they cannot have
  // changed since.
  bool checksum_checked = false;
  ArtifactStorage() = default;
  ArtifactStorage(const ArtifactStorage&) = delete;
  ArtifactStorage& operator=(const ArtifactStorage&) = delete;
  ~ArtifactStorage();
};

// Machine code mapped executable and known to the trap handlers.
struct CodeImage {
  std::uint8_t* base = nullptr;
  std::size_t mapped = 0;
  ~CodeImage();
  // The code region of the artifact, mapped from its memory file (or copied
  // where the file cannot be mapped executable). `owner` is what the trap
  // handler's registry reports for this code.
  static Result<std::unique_ptr<CodeImage>, Error> load(const internal::ArtifactStorage& artifact,
                                                        internal::ArtifactRegion region, const void* owner);
};

struct ModuleState {
  std::shared_ptr<EngineState> engine;
  // What the code, the data image and the names come from.
  std::shared_ptr<const internal::ArtifactStorage> artifact;
  internal::Module module;
  std::unique_ptr<CodeImage> code;
  std::size_t image_size = 0;
  std::vector<std::uint32_t> function_offsets, stub_offsets, trampoline_offsets;
  std::vector<std::uint32_t> signatures;       // per type index
  std::span<const std::uint8_t> name_section;  // the contents of the module's "name" section
  // Linear memory from data_image_address on, as the leading data segments
  // leave it: this region of the artifact (size 0 without an image).
  std::uint64_t data_image_address = 0;
  internal::ArtifactRegion data_image;

  static constexpr std::uint32_t kNoFunction = 0xFFFFFFFF;

  // (code offset, function index) of every routine, sorted by offset;
  // trampolines have kNoFunction. Made on first use (a backtrace, a
  // profiler), so that loading does not pay for it.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& code_map() const;

  // The function whose code holds `offset`, with the offset its code starts
  // at; nullopt in a trampoline or outside the code.
  struct CodeLocation {
    std::uint32_t function;
    std::uint32_t start;
  };
  std::optional<CodeLocation> locate(std::uint32_t offset) const;

  // The function's name from the "name" section, or empty.
  std::string_view function_name(std::uint32_t index) const;

 private:
  mutable std::once_flag code_map_made_;
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> code_map_;
  mutable std::once_flag names_decoded_;
  mutable std::vector<std::pair<std::uint32_t, std::string>> function_names_;
};

struct HostDefinition {
  FuncType type;
  HostFunction function;
};

// What an import resolves to: a host function, or a store-owned item.
struct Resolution {
  ExternKind kind = ExternKind::Func;
  std::shared_ptr<HostDefinition> host;
  void* item = nullptr;
};

struct InstancePre::Resolved {
  std::vector<Resolution> imports;
};

struct FuncState {
  const FuncType* type = nullptr;  // the module's
  std::uint32_t signature = 0;
  void* code = nullptr;
  internal::VmContext* context = nullptr;
  internal::EntryTrampoline trampoline = nullptr;
  std::shared_ptr<ModuleState> module;  // keeps the code mapped
};

// Why a memory did not grow: past its maximum (the guest sees -1), or the
// kernel refused to commit the pages (`os_error`).
struct GrowFailure {
  bool beyond_maximum = false;
  int os_error = 0;
};

// "memory cannot grow beyond its maximum", "cannot commit linear memory: ...".
std::string grow_failure_text(const GrowFailure& failure);

// A linear memory: a reservation of 8 GiB + 64 KiB of which the first
// size_bytes are accessible.
struct MemoryState {
  internal::VmMemory vm;
  std::uint8_t* reservation = nullptr;
  Limits limits;
  MemoryState() = default;
  MemoryState(const MemoryState&) = delete;
  MemoryState& operator=(const MemoryState&) = delete;
  ~MemoryState();
  static Result<std::unique_ptr<MemoryState>, Error> create(Limits limits);
  // The old page count. Allocates nothing: generated code calls it.
  Result<std::uint32_t, GrowFailure> grow(std::uint32_t delta);
};

struct GlobalState {
  GlobalType type;
  std::uint64_t cell = 0;
};

struct TableState {
  internal::VmTable vm;
  std::vector<internal::TableEntry> entries;
  Limits limits;
};

struct StoreState;

struct InstanceState {
  std::shared_ptr<ModuleState> module;
  StoreState* store = nullptr;
  internal::VmContext context;
  std::vector<internal::ImportSlot> imports;
  // Per imported function; null for guest code. Owned here: the instance
  // outlives the linker and the InstancePre it came from.
  std::vector<std::shared_ptr<const HostDefinition>> host_imports;
  std::vector<std::uint64_t*> global_cells;
  std::vector<GlobalState*> global_states;
  std::vector<FuncState*> funcs;  // made on first use
  MemoryState* memory = nullptr;
  TableState* table = nullptr;
  std::map<std::string, Extern, std::less<>> exports;
};

struct StoreState {
  std::shared_ptr<EngineState> engine;
  std::unique_ptr<StoreData> data;
  Store* owner = nullptr;
  std::uintptr_t stack_limit = 0;
  std::vector<std::unique_ptr<InstanceState>> instances;
  std::vector<std::unique_ptr<MemoryState>> memories;
  std::vector<std::unique_ptr<GlobalState>> globals;
  std::vector<std::unique_ptr<TableState>> tables;
  std::vector<std::unique_ptr<FuncState>> funcs;
};

// The helpers generated code calls through VmContext::helpers.
extern const internal::HelperTable kGuestHelpers;

// The public kind of a trap code.
TrapKind trap_kind(internal::TrapCode code);

// The text of a host function's trap.
std::string host_failure_text(const internal::HostFailure& failure);

// The guest frames of a trap's recorded program counters, innermost first.
std::vector<BacktraceFrame> symbolize(const internal::GuestTrap& trap);

// One code-load record per function and stub of the module.
void record_for_profiler(internal::JitDump& dump, const ModuleState& module);

}  // namespace kex::engine
