// ember: a WebAssembly compiler and runtime, ahead of time. One process
// compiles a module into artifact bytes (Engine::precompile); another loads
// those bytes (Engine::deserialize) and runs them, with no code generation at
// load time. The order of calls:
//
//   Engine::create(config)            refuses settings it does not implement
//   engine.precompile(wasm)           -> artifact bytes
//   engine.deserialize(bytes)         -> Module (checks every field); or
//   engine.deserialize(artifact_file) with an ArtifactFile (artifact_file.h)
//   Linker linker(engine); linker.define_host(...) / define(...)
//   linker.instantiate_pre(module)    -> InstancePre (imports resolved)
//   Store store(engine, data)
//   pre.instantiate(store)            -> Instance
//   instance.get_func("name")->call(store, args, results)
//
// Guest code runs on the calling thread. A trap (guest fault, trap
// instruction, host error, exhausted stack) ends the guest call and comes
// back as a Trap value; generated frames are never unwound by C++.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/artifact_file.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/types.h"
#include "support/result.h"

namespace kex::engine {

// The engine's name, as it appears in texts.
inline constexpr std::string_view kEngineName = "ember";
// The text of a trap by a host function that threw.
inline constexpr std::string_view kHostPanicText = "host code panicked while being called by the runtime";
// Its profiling-strategy environment variable.
inline constexpr std::string_view kProfilingVariable = "EMBER_PROFILE";

// What ended a guest call; the rows of traps.def.
enum class TrapKind : std::uint8_t {
#define KEX_TRAP(Code, Kind, value, text) Kind,
#include "platform/engine/traps.def"
};

// One guest frame of a trap's backtrace.
struct BacktraceFrame {
  // The function, by its index in its module's function index space
  // (imports included), and its name from the module's "name" section
  // (empty without one).
  std::uint32_t function = 0;
  std::string name;
  // Where in the function's machine code the frame was: the trapping
  // instruction, or the return address of a call.
  std::uint32_t code_offset = 0;
  friend bool operator==(const BacktraceFrame&, const BacktraceFrame&) = default;
};

struct Trap {
  TrapKind kind = TrapKind::Unreachable;
  std::string message;  // "out of bounds memory access", ... or the host's text
  // The guest frames on the stack at the trap, innermost first.
  std::vector<BacktraceFrame> backtrace;
  std::string display() const { return message; }
};

// One line per frame, "    0: func[12] name+0x1a" ("func[12]+0x1a" without a
// name), joined by line feeds; empty without frames.
[[nodiscard]] std::string backtrace_text(const Trap& trap);

class Store;
struct EngineState;
struct ModuleState;
struct StoreState;
struct InstanceState;
struct FuncState;
struct MemoryState;
struct GlobalState;
struct TableState;

// The configuration an artifact was compiled with, for tools that load an
// artifact without knowing it. Fails on bytes that are not an artifact.
[[nodiscard]] Result<Config, Error> artifact_config(std::span<const std::uint8_t> artifact);

class Engine {
 public:
  // Fails, naming it, on a setting the engine does not implement.
  [[nodiscard]] static Result<Engine, Error> create(const Config& config);

  const Config& config() const;

  // Decodes, validates (against the configured features) and compiles a
  // module; returns the artifact bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>, Error> precompile(std::span<const std::uint8_t> wasm) const;

  // Loads artifact bytes made by an engine of the same version and
  // configuration. Every field is checked; bytes it did not write give an
  // error, never a crash. The bytes are copied (ArtifactFile::copy).
  [[nodiscard]] Result<class Module, Error> deserialize(std::span<const std::uint8_t> artifact) const;
  // The same from an artifact file: the module maps its code and data from
  // it when it is a memory file, and keeps it alive.
  [[nodiscard]] Result<class Module, Error> deserialize(const ArtifactFile& artifact) const;

  std::shared_ptr<EngineState> state() const { return state_; }

 private:
  explicit Engine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
  std::shared_ptr<EngineState> state_;
};

// A compiled module, shareable between threads and stores.
class Module {
 public:
  const std::vector<ImportInfo>& imports() const;
  std::vector<ExportInfo> exports() const;
  std::shared_ptr<ModuleState> state() const { return state_; }

 private:
  friend class Engine;
  explicit Module(std::shared_ptr<ModuleState> state) : state_(std::move(state)) {}
  std::shared_ptr<ModuleState> state_;
};

// Handles of things that live in a store. They stay valid as long as the
// store; using one with another store is a misuse.
class Func {
 public:
  const FuncType& type() const;
  // Calls the function with arguments and room for results matching its
  // type (else an error Trap of kind Host is returned without calling).
  [[nodiscard]] Result<void, Trap> call(Store& store, std::span<const RawValue> args,
                                        std::span<RawValue> results) const;
  FuncState* state() const { return state_; }
  explicit Func(FuncState* state) : state_(state) {}

 private:
  FuncState* state_;
};

class Memory {
 public:
  std::uint8_t* data() const;
  std::uint64_t size_bytes() const;
  std::uint32_t pages() const;
  Limits limits() const;
  // Grows by `delta` pages; returns the old page count, or an error beyond
  // the maximum.
  [[nodiscard]] Result<std::uint32_t, Error> grow(std::uint32_t delta) const;
  MemoryState* state() const { return state_; }
  explicit Memory(MemoryState* state) : state_(state) {}

 private:
  MemoryState* state_;
};

class Global {
 public:
  GlobalType type() const;
  RawValue get() const;
  // Fails on an immutable global.
  [[nodiscard]] Result<void, Error> set(RawValue value) const;
  GlobalState* state() const { return state_; }
  explicit Global(GlobalState* state) : state_(state) {}

 private:
  GlobalState* state_;
};

class Table {
 public:
  std::uint32_t size() const;
  Limits limits() const;
  TableState* state() const { return state_; }
  explicit Table(TableState* state) : state_(state) {}

 private:
  TableState* state_;
};

struct Extern {
  ExternKind kind = ExternKind::Func;
  void* state = nullptr;  // FuncState*, TableState*, MemoryState* or GlobalState*

  static Extern of(Func f) { return {ExternKind::Func, f.state()}; }
  static Extern of(Memory m) { return {ExternKind::Memory, m.state()}; }
  static Extern of(Global g) { return {ExternKind::Global, g.state()}; }
  static Extern of(Table t) { return {ExternKind::Table, t.state()}; }
};

// The user data of a store; callers derive their own.
class StoreData {
 public:
  virtual ~StoreData() = default;
};

// Owns everything instances create: memories, globals, tables, functions.
class Store {
 public:
  Store(const Engine& engine, std::unique_ptr<StoreData> data);
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  StoreData* data() const;
  // A memory, global or table owned by the store, to define in a linker.
  [[nodiscard]] Result<Memory, Error> create_memory(Limits limits);
  Global create_global(GlobalType type, RawValue value);
  [[nodiscard]] Result<Table, Error> create_table(Limits limits);
  StoreState* state() const { return state_.get(); }

 private:
  std::unique_ptr<StoreState> state_;
};

// A host function: the store of the calling instance, the arguments, and
// room for the results; returns nothing or an error text that traps the
// guest call with that text. A C++ exception escaping it is caught and
// becomes a trap too, with kHostPanicText, followed by ": " and the text of a
// Panic, a std::string or a C string when it is one of those.
using HostFunction = std::function<Result<void, std::string>(Store& store, std::span<const RawValue> args,
                                                             std::span<RawValue> results)>;

class Instance {
 public:
  std::optional<Extern> get_export(std::string_view name) const;
  std::optional<Func> get_func(std::string_view name) const;
  std::optional<Memory> get_memory(std::string_view name) const;
  std::optional<Global> get_global(std::string_view name) const;
  std::optional<Table> get_table(std::string_view name) const;
  InstanceState* state() const { return state_; }
  explicit Instance(InstanceState* state) : state_(state) {}

 private:
  InstanceState* state_;
};

class InstancePre;

// Definitions by (module name, field name).
class Linker {
 public:
  explicit Linker(const Engine& engine);
  ~Linker();
  Linker(Linker&&) noexcept;

  // Fails on a second definition of the same name.
  [[nodiscard]] Result<void, Error> define_host(std::string_view module, std::string_view name, FuncType type,
                                                HostFunction function);
  [[nodiscard]] Result<void, Error> define(std::string_view module, std::string_view name, Extern item);
  // Every export of the instance under `module`.
  [[nodiscard]] Result<void, Error> define_instance(std::string_view module, const Instance& instance);
  bool is_defined(std::string_view module, std::string_view name) const;

  // Resolves every import of the module; fails on a missing or mistyped one.
  // Store-owned definitions (define, define_instance) bind the InstancePre to
  // that store.
  [[nodiscard]] Result<InstancePre, Error> instantiate_pre(const Module& module) const;

 private:
  struct Definitions;
  std::shared_ptr<EngineState> engine_;
  std::unique_ptr<Definitions> definitions_;
};

class InstancePre {
 public:
  const Module& module() const { return module_; }
  // Creates memories, globals and tables, applies the segments, runs the
  // start function. A failure (segment out of bounds, trap in start) is an
  // error; a trap's text is its message.
  [[nodiscard]] Result<Instance, Error> instantiate(Store& store) const;

  struct Resolved;
  InstancePre(Module module, std::shared_ptr<const Resolved> resolved)
      : module_(std::move(module)), resolved_(std::move(resolved)) {}

 private:
  Module module_;
  std::shared_ptr<const Resolved> resolved_;
};

}  // namespace kex::engine
