#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/engine/engine.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/target.h"
#include "platform/engine/internal/trap_handler.h"
#include "platform/engine/internal/validator.h"
#include "support/panic.h"

namespace kex::engine {

using internal::TableEntry;
using internal::TrapCode;

namespace {

// 4 GiB of addresses, 4 GiB of offsets, and a page for the access width.
constexpr std::uint64_t kReservation = (std::uint64_t{1} << 33) + 65536;
constexpr std::uint64_t kPage = 65536;

TrapKind trap_kind(TrapCode code) {
  switch (code) {
    case TrapCode::Unreachable:
      return TrapKind::Unreachable;
    case TrapCode::MemoryOutOfBounds:
      return TrapKind::MemoryOutOfBounds;
    case TrapCode::IntegerDivideByZero:
      return TrapKind::IntegerDivideByZero;
    case TrapCode::IntegerOverflow:
      return TrapKind::IntegerOverflow;
    case TrapCode::InvalidConversion:
      return TrapKind::InvalidConversion;
    case TrapCode::UndefinedElement:
      return TrapKind::UndefinedElement;
    case TrapCode::UninitializedElement:
      return TrapKind::UninitializedElement;
    case TrapCode::IndirectCallTypeMismatch:
      return TrapKind::IndirectCallTypeMismatch;
    case TrapCode::StackExhausted:
      return TrapKind::StackExhausted;
    case TrapCode::HostError:
      return TrapKind::Host;
    case TrapCode::TableOutOfBounds:
      return TrapKind::TableOutOfBounds;
  }
  return TrapKind::Unreachable;
}

std::uint32_t memory_grow_helper(internal::VmContext* context, std::uint32_t delta) {
  auto* instance = static_cast<InstanceState*>(context->instance);
  auto grown = instance->memory->grow(delta);
  return grown ? *grown : 0xFFFFFFFFu;
}

// Runs the host function; true when it failed, with the trap's message left
// in the store. Host exceptions are caught here; only an allocation of the
// call's own vectors or texts can still throw.
bool run_host_function(InstanceState* instance, std::uint32_t import_index, std::uint64_t* values) {
  const HostDefinition& host = *instance->host_imports[import_index];
  std::vector<RawValue> args(host.type.params.size());
  std::vector<RawValue> results(host.type.results.size());
  for (std::size_t k = 0; k < args.size(); ++k) args[k].bits = values[k];
  std::string message;
  bool failed = false;
  try {
    auto r = host.function(*instance->store->owner, args, results);
    if (!r) {
      message = std::move(r).error();
      failed = true;
    }
  } catch (const Panic& p) {
    message = std::string("host code panicked: ") + p.what();
    failed = true;
  } catch (const std::exception& e) {
    message = std::string("host code panicked: ") + e.what();
    failed = true;
  } catch (...) {
    message = "host code panicked";
    failed = true;
  }
  if (!failed) {
    for (std::size_t k = 0; k < results.size(); ++k) values[k] = results[k].bits;
  } else {
    instance->store->pending_host_message = std::move(message);
  }
  return failed;
}

void call_host_helper(internal::VmContext* context, std::uint32_t import_index, std::uint64_t* values) {
  auto* instance = static_cast<InstanceState*>(context->instance);
  bool failed;
  // No exception may leave this frame: generated code above it cannot be unwound.
  try {
    failed = run_host_function(instance, import_index, values);
  } catch (...) {
    instance->store->pending_host_message.clear();
    instance->store->pending_host_message.append("out of memory");  // fits the string's own buffer
    failed = true;
  }
  // Everything above is destroyed; the jump skips only trivial frames.
  if (failed) {
    internal::record_helper_caller(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
    internal::raise_host_trap(std::move(instance->store->pending_host_message));
  }
}

// Helpers are called from generated code; their own frames keep frame
// pointers (this file is built so), so the guest frames above them can be
// recorded for the backtrace.
[[noreturn]] void trap_from_helper(TrapCode code, void* helper_frame) {
  internal::record_helper_caller(reinterpret_cast<std::uintptr_t>(helper_frame));
  internal::raise_trap(code);
}

bool out_of_range(std::uint64_t start, std::uint64_t count, std::uint64_t size) {
  return start + count > size;
}

void memory_copy_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(src, count, memory.size_bytes) || out_of_range(dst, count, memory.size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memmove(memory.base + dst, memory.base + src, count);
}

void memory_fill_helper(internal::VmContext* context, std::uint32_t dst, std::uint32_t value,
                        std::uint32_t count) {
  const internal::VmMemory& memory = *context->memory;
  if (out_of_range(dst, count, memory.size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
  std::memset(memory.base + dst, static_cast<int>(value & 0xFF), count);
}

// Only active segments exist while reference types are off, and they are
// dropped once instantiation applied them: every segment has length 0 here.
void memory_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t dst, std::uint32_t src,
                        std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->memory->size_bytes))
    trap_from_helper(TrapCode::MemoryOutOfBounds, __builtin_frame_address(0));
}

void drop_helper(internal::VmContext*, std::uint32_t) {}

void table_init_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  if (out_of_range(src, count, 0) || out_of_range(dst, count, context->table->size))
    trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
}

void table_copy_helper(internal::VmContext* context, std::uint32_t, std::uint32_t, std::uint32_t dst,
                       std::uint32_t src, std::uint32_t count) {
  internal::VmTable& table = *context->table;
  if (out_of_range(src, count, table.size) || out_of_range(dst, count, table.size))
    trap_from_helper(TrapCode::TableOutOfBounds, __builtin_frame_address(0));
  std::memmove(table.entries + dst, table.entries + src, std::size_t{count} * sizeof(TableEntry));
}

const internal::HelperTable kHelpers = {memory_grow_helper, call_host_helper,   memory_copy_helper,
                                        memory_fill_helper, memory_init_helper, drop_helper,
                                        table_init_helper,  drop_helper,        table_copy_helper};

std::string import_key(std::string_view module, std::string_view name) {
  std::string key(module);
  key.push_back('\0');
  key.append(name);
  return key;
}

}  // namespace

// --- memory ----------------------------------------------------------------

MemoryState::~MemoryState() {
  if (reservation != nullptr) munmap(reservation, kReservation);
}

Result<std::unique_ptr<MemoryState>, Error> MemoryState::create(Limits limits) {
  auto state = std::make_unique<MemoryState>();
  void* p = mmap(nullptr, kReservation, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return Err(Error::text("cannot reserve linear memory: " + std::string(std::strerror(errno))));
  state->reservation = static_cast<std::uint8_t*>(p);
  state->limits = limits;
  state->vm.base = state->reservation;
  state->vm.size_bytes = 0;
  if (limits.min > 0 && !state->grow(limits.min)) return Err(Error::text("cannot commit linear memory"));
  return state;
}

Result<std::uint32_t, Error> MemoryState::grow(std::uint32_t delta) {
  const std::uint64_t old_pages = vm.size_bytes / kPage;
  const std::uint64_t max = std::min<std::uint64_t>(limits.max.value_or(65536), 65536);
  if (old_pages + delta > max) return Err(Error::text("memory cannot grow beyond its maximum"));
  if (delta == 0) return static_cast<std::uint32_t>(old_pages);
  const std::uint64_t new_size = (old_pages + delta) * kPage;
  if (mprotect(reservation + vm.size_bytes, new_size - vm.size_bytes, PROT_READ | PROT_WRITE) != 0)
    return Err(Error::text("cannot commit linear memory: " + std::string(std::strerror(errno))));
  vm.size_bytes = new_size;
  return static_cast<std::uint32_t>(old_pages);
}

// --- code ------------------------------------------------------------------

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

namespace {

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

}  // namespace

namespace {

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

}  // namespace

// --- engine ----------------------------------------------------------------

std::uint32_t EngineState::signature_id(const FuncType& type) {
  std::string key;
  for (ValueType t : type.params) key.push_back(static_cast<char>(t));
  key.push_back('|');
  for (ValueType t : type.results) key.push_back(static_cast<char>(t));
  std::lock_guard lock(signatures_lock);
  auto [it, inserted] = signatures.emplace(key, static_cast<std::uint32_t>(signatures.size()) + 1);
  return it->second;
}

Result<Engine, Error> Engine::create(const Config& config) {
  std::string unsupported = unsupported_setting(config);
  if (!unsupported.empty()) return Err(Error::text(unsupported + " is not implemented by the engine"));
  if (!internal::processor_runs_target_code())
    return Err(Error::text(std::string("this processor lacks the ") + internal::kTargetCpu +
                           " instructions that compiled code uses"));
  auto state = std::make_shared<EngineState>();
  state->config = config;
  if (config.profiling == ProfilingStrategy::JitDump) state->jitdump = KEX_TRY(internal::JitDump::open());
  return Engine(std::move(state));
}

Result<Config, Error> artifact_config(std::span<const std::uint8_t> artifact) {
  return internal::read_artifact_settings(artifact);
}

const Config& Engine::config() const { return state_->config; }

Result<Module, Error> Engine::deserialize(std::span<const std::uint8_t> artifact) const {
  auto loaded = KEX_TRY(internal::read_artifact(state_->config, artifact));
  auto declarations = internal::validate_declarations(loaded.module);
  if (!declarations) return Err(std::move(declarations).error().context("artifact module metadata"));
  auto state = std::make_shared<ModuleState>();
  state->engine = state_;
  state->code = KEX_TRY(CodeImage::load(loaded.code.image, state.get()));
  state->function_offsets = std::move(loaded.code.function_offsets);
  state->stub_offsets = std::move(loaded.code.stub_offsets);
  state->trampoline_offsets = std::move(loaded.code.trampoline_offsets);
  const std::uint32_t imported = loaded.module.imported_funcs;
  for (std::uint32_t i = 0; i < state->stub_offsets.size(); ++i)
    state->code_map.emplace_back(state->stub_offsets[i], i);
  for (std::uint32_t i = 0; i < state->function_offsets.size(); ++i)
    state->code_map.emplace_back(state->function_offsets[i], imported + i);
  for (std::uint32_t offset : state->trampoline_offsets)
    state->code_map.emplace_back(offset, ModuleState::kNoFunction);
  std::sort(state->code_map.begin(), state->code_map.end());
  state->image_size = loaded.code.image.size();
  if (state_->jitdump) record_for_profiler(*state_->jitdump, *state);
  state->module = std::move(loaded.module);
  for (const FuncType& t : state->module.types) state->signatures.push_back(state_->signature_id(t));
  return Module(std::move(state));
}

const std::vector<ImportInfo>& Module::imports() const { return state_->module.imports; }

std::vector<ExportInfo> Module::exports() const {
  std::vector<ExportInfo> out;
  for (const internal::Export& e : state_->module.exports) out.push_back(ExportInfo{e.name, e.kind});
  return out;
}

// --- store -----------------------------------------------------------------

Store::Store(const Engine& engine, std::unique_ptr<StoreData> data) : state_(std::make_unique<StoreState>()) {
  state_->engine = engine.state();
  state_->data = std::move(data);
  state_->owner = this;
}
Store::~Store() = default;
Store::Store(Store&& other) noexcept : state_(std::move(other.state_)) {
  if (state_) state_->owner = this;
}
Store& Store::operator=(Store&& other) noexcept {
  state_ = std::move(other.state_);
  if (state_) state_->owner = this;
  return *this;
}
StoreData* Store::data() const { return state_->data.get(); }

Result<Memory, Error> Store::create_memory(Limits limits) {
  if (limits.min > 65536 || (limits.max && *limits.max < limits.min))
    return Err(Error::text("invalid memory limits"));
  auto memory = KEX_TRY(MemoryState::create(limits));
  state_->memories.push_back(std::move(memory));
  return Memory(state_->memories.back().get());
}

Global Store::create_global(GlobalType type, RawValue value) {
  state_->globals.push_back(std::make_unique<GlobalState>());
  GlobalState* g = state_->globals.back().get();
  g->type = type;
  g->cell = value.bits;
  return Global(g);
}

Result<Table, Error> Store::create_table(Limits limits) {
  if (limits.min > internal::ImplementationLimits::table_size)
    return Err(Error::text("table exceeds the implementation limit"));
  state_->tables.push_back(std::make_unique<TableState>());
  TableState* t = state_->tables.back().get();
  t->limits = limits;
  t->entries.assign(limits.min, TableEntry{});
  t->vm.entries = t->entries.data();
  t->vm.size = limits.min;
  return Table(t);
}

// --- handles -----------------------------------------------------------------

const FuncType& Func::type() const { return state_->type; }

Result<void, Trap> Func::call(Store& store, std::span<const RawValue> args,
                              std::span<RawValue> results) const {
  if (args.size() != state_->type.params.size() || results.size() != state_->type.results.size())
    return Err(
        Trap{TrapKind::Host, "wrong number of arguments or results for " + func_type_debug(state_->type)});
  std::vector<std::uint64_t> values(std::max<std::size_t>({args.size(), results.size(), 1}));
  for (std::size_t k = 0; k < args.size(); ++k) values[k] = args[k].bits;
  internal::GuestTrap trap;
  const bool completed =
      internal::call_guest(state_->trampoline, state_->context, state_->code, values.data(),
                           &store.state()->stack_limit, store.state()->engine->config.max_native_stack, trap);
  if (!completed) {
    const TrapKind kind = trap_kind(trap.code);
    std::string message =
        kind == TrapKind::Host ? std::move(trap.host_message) : internal::trap_code_text(trap.code);
    return Err(Trap{kind, std::move(message), symbolize(trap)});
  }
  for (std::size_t k = 0; k < results.size(); ++k) results[k].bits = values[k];
  return {};
}

std::uint8_t* Memory::data() const { return state_->vm.base; }
std::uint64_t Memory::size_bytes() const { return state_->vm.size_bytes; }
std::uint32_t Memory::pages() const { return static_cast<std::uint32_t>(state_->vm.size_bytes / kPage); }
Limits Memory::limits() const { return Limits{pages(), state_->limits.max}; }
Result<std::uint32_t, Error> Memory::grow(std::uint32_t delta) const { return state_->grow(delta); }

GlobalType Global::type() const { return state_->type; }
RawValue Global::get() const { return RawValue{state_->cell}; }
Result<void, Error> Global::set(RawValue value) const {
  if (!state_->type.is_mutable) return Err(Error::text("global is immutable"));
  state_->cell = value.bits;
  return {};
}

std::uint32_t Table::size() const { return state_->vm.size; }
Limits Table::limits() const { return Limits{state_->vm.size, state_->limits.max}; }

std::optional<Extern> Instance::get_export(std::string_view name) const {
  auto it = state_->exports.find(std::string(name));
  if (it == state_->exports.end()) return std::nullopt;
  return it->second;
}

std::optional<Func> Instance::get_func(std::string_view name) const {
  auto e = get_export(name);
  if (!e || e->kind != ExternKind::Func) return std::nullopt;
  return Func(static_cast<FuncState*>(e->state));
}
std::optional<Memory> Instance::get_memory(std::string_view name) const {
  auto e = get_export(name);
  if (!e || e->kind != ExternKind::Memory) return std::nullopt;
  return Memory(static_cast<MemoryState*>(e->state));
}
std::optional<Global> Instance::get_global(std::string_view name) const {
  auto e = get_export(name);
  if (!e || e->kind != ExternKind::Global) return std::nullopt;
  return Global(static_cast<GlobalState*>(e->state));
}
std::optional<Table> Instance::get_table(std::string_view name) const {
  auto e = get_export(name);
  if (!e || e->kind != ExternKind::Table) return std::nullopt;
  return Table(static_cast<TableState*>(e->state));
}

// --- linker ----------------------------------------------------------------

struct Linker::Definitions {
  std::unordered_map<std::string, Resolution> items;
};

Linker::Linker(const Engine& engine)
    : engine_(engine.state()), definitions_(std::make_unique<Definitions>()) {}
Linker::~Linker() = default;
Linker::Linker(Linker&&) noexcept = default;

bool Linker::is_defined(std::string_view module, std::string_view name) const {
  return definitions_->items.contains(import_key(module, name));
}

Result<void, Error> Linker::define_host(std::string_view module, std::string_view name, FuncType type,
                                        HostFunction function) {
  auto host = std::make_shared<HostDefinition>();
  host->type = std::move(type);
  host->function = std::move(function);
  Resolution r;
  r.kind = ExternKind::Func;
  r.host = std::move(host);
  if (!definitions_->items.emplace(import_key(module, name), std::move(r)).second)
    return Err(
        Error::text("import of `" + std::string(module) + "::" + std::string(name) + "` defined twice"));
  return {};
}

Result<void, Error> Linker::define(std::string_view module, std::string_view name, Extern item) {
  Resolution r;
  r.kind = item.kind;
  r.item = item.state;
  if (!definitions_->items.emplace(import_key(module, name), std::move(r)).second)
    return Err(
        Error::text("import of `" + std::string(module) + "::" + std::string(name) + "` defined twice"));
  return {};
}

Result<void, Error> Linker::define_instance(std::string_view module, const Instance& instance) {
  for (const auto& [name, item] : instance.state()->exports) KEX_TRY(define(module, name, item));
  return {};
}

namespace {

bool limits_match(const Limits& actual, const Limits& wanted) {
  if (actual.min < wanted.min) return false;
  if (!wanted.max) return true;
  return actual.max && *actual.max <= *wanted.max;
}

Result<void, Error> check_import(const ImportInfo& import, const Resolution& r) {
  auto incompatible = [&](std::string detail) {
    return Err(
        Error::text("incompatible import type for `" + import.module + "::" + import.name + "`: " + detail));
  };
  if (r.kind != import.kind)
    return incompatible(std::string("expected ") + extern_kind_name(import.kind) + ", found " +
                        extern_kind_name(r.kind));
  switch (import.kind) {
    case ExternKind::Func: {
      const FuncType& actual = r.host ? r.host->type : static_cast<FuncState*>(r.item)->type;
      if (actual != import.func_type)
        return incompatible("expected " + func_type_debug(import.func_type) + ", found " +
                            func_type_debug(actual));
      return {};
    }
    case ExternKind::Memory: {
      auto* m = static_cast<MemoryState*>(r.item);
      if (!limits_match(Memory(m).limits(), import.limits)) return incompatible("memory limits do not match");
      return {};
    }
    case ExternKind::Table: {
      auto* t = static_cast<TableState*>(r.item);
      if (!limits_match(Table(t).limits(), import.limits)) return incompatible("table limits do not match");
      return {};
    }
    case ExternKind::Global: {
      auto* g = static_cast<GlobalState*>(r.item);
      if (g->type != import.global_type) return incompatible("global types do not match");
      return {};
    }
  }
  return {};
}

}  // namespace

Result<InstancePre, Error> Linker::instantiate_pre(const Module& module) const {
  auto resolved = std::make_shared<InstancePre::Resolved>();
  for (const ImportInfo& import : module.imports()) {
    auto it = definitions_->items.find(import_key(import.module, import.name));
    if (it == definitions_->items.end())
      return Err(
          Error::text("unknown import: `" + import.module + "::" + import.name + "` has not been defined"));
    KEX_TRY(check_import(import, it->second));
    resolved->imports.push_back(it->second);
  }
  return InstancePre(module, std::move(resolved));
}

// --- instantiation ---------------------------------------------------------

namespace {

std::uint64_t eval_const(const internal::ConstExpr& e, const InstanceState& instance) {
  if (e.kind == internal::ConstExpr::Kind::GlobalGet) return *instance.global_cells[e.bits];
  return e.bits;
}

FuncState* make_func(StoreState& store, InstanceState& instance, std::uint32_t index) {
  const ModuleState& ms = *instance.module;
  const internal::Module& m = ms.module;
  const std::uint32_t type_index = m.func_types[index];
  auto f = std::make_unique<FuncState>();
  f->type = m.types[type_index];
  f->signature = ms.signatures[type_index];
  f->context = &instance.context;
  f->code = ms.code->base + (index < m.imported_funcs ? ms.stub_offsets[index]
                                                      : ms.function_offsets[index - m.imported_funcs]);
  f->trampoline =
      reinterpret_cast<internal::EntryTrampoline>(ms.code->base + ms.trampoline_offsets[type_index]);
  f->module = instance.module;
  store.funcs.push_back(std::move(f));
  return store.funcs.back().get();
}

Result<void, Error> bind_imports(InstanceState& instance, const InstancePre::Resolved& resolved) {
  const internal::Module& m = instance.module->module;
  std::uint32_t func = 0;
  for (std::size_t k = 0; k < m.imports.size(); ++k) {
    const Resolution& r = resolved.imports[k];
    switch (m.imports[k].kind) {
      case ExternKind::Func:
        if (r.host) {
          instance.imports[func] = internal::ImportSlot{nullptr, nullptr};
          instance.host_imports[func] = r.host;
        } else {
          auto* f = static_cast<FuncState*>(r.item);
          instance.imports[func] = internal::ImportSlot{f->code, f->context};
        }
        ++func;
        break;
      case ExternKind::Memory:
        instance.memory = static_cast<MemoryState*>(r.item);
        break;
      case ExternKind::Table:
        instance.table = static_cast<TableState*>(r.item);
        break;
      case ExternKind::Global:
        instance.global_cells.push_back(&static_cast<GlobalState*>(r.item)->cell);
        instance.global_states.push_back(static_cast<GlobalState*>(r.item));
        break;
    }
  }
  return {};
}

Result<void, Error> create_definitions(Store& store, InstanceState& instance) {
  StoreState& s = *store.state();
  const internal::Module& m = instance.module->module;
  if (m.memories.size() > m.imported_memories) {
    Memory memory = KEX_TRY(store.create_memory(m.memories.back()));
    instance.memory = memory.state();
  }
  if (m.tables.size() > m.imported_tables) {
    Table table = KEX_TRY(store.create_table(m.tables.back()));
    instance.table = table.state();
  }
  for (std::size_t g = m.imported_globals; g < m.globals.size(); ++g) {
    Global global = store.create_global(m.globals[g].type, RawValue{eval_const(m.globals[g].init, instance)});
    instance.global_cells.push_back(&global.state()->cell);
    instance.global_states.push_back(global.state());
  }
  for (std::uint32_t f = 0; f < m.func_types.size(); ++f) instance.funcs.push_back(make_func(s, instance, f));
  return {};
}

void fill_context(InstanceState& instance) {
  internal::VmContext& c = instance.context;
  c.memory_base = instance.memory ? instance.memory->vm.base : nullptr;
  c.memory = instance.memory ? &instance.memory->vm : nullptr;
  c.stack_limit = &instance.store->stack_limit;
  c.globals = instance.global_cells.data();
  c.table = instance.table ? &instance.table->vm : nullptr;
  c.imports = instance.imports.data();
  c.signatures = instance.module->signatures.data();
  c.helpers = &kHelpers;
  c.instance = &instance;
}

void fill_exports(InstanceState& instance) {
  for (const internal::Export& e : instance.module->module.exports) {
    Extern item{e.kind, nullptr};
    switch (e.kind) {
      case ExternKind::Func:
        item.state = instance.funcs[e.index];
        break;
      case ExternKind::Memory:
        item.state = instance.memory;
        break;
      case ExternKind::Table:
        item.state = instance.table;
        break;
      case ExternKind::Global:
        item.state = instance.global_states[e.index];
        break;
    }
    instance.exports.emplace(e.name, item);
  }
}

// Segments are applied in order; the first that does not fit stops
// instantiation, and what earlier segments wrote stays.
Result<void, Error> apply_segments(InstanceState& instance) {
  const internal::Module& m = instance.module->module;
  for (const internal::ElementSegment& seg : m.elements) {
    const std::uint64_t offset = static_cast<std::uint32_t>(eval_const(seg.offset, instance));
    TableState& table = *instance.table;
    if (offset + seg.functions.size() > table.vm.size) return Err(Error::text("out of bounds table access"));
    for (std::size_t k = 0; k < seg.functions.size(); ++k) {
      FuncState* f = instance.funcs[seg.functions[k]];
      table.entries[offset + k] = TableEntry{f->code, f->context, f->signature, 0};
    }
  }
  for (const internal::DataSegment& seg : m.data) {
    const std::uint64_t offset = static_cast<std::uint32_t>(eval_const(seg.offset, instance));
    MemoryState& memory = *instance.memory;
    if (offset + seg.size > memory.vm.size_bytes) return Err(Error::text("out of bounds memory access"));
    std::memcpy(memory.vm.base + offset, m.bytes.data() + seg.begin, seg.size);
  }
  return {};
}

}  // namespace

Result<Instance, Error> InstancePre::instantiate(Store& store) const {
  StoreState& s = *store.state();
  const ModuleState& ms = *module_.state();
  const internal::Module& m = ms.module;
  s.instances.push_back(std::make_unique<InstanceState>());
  InstanceState& instance = *s.instances.back();
  instance.module = module_.state();
  instance.store = &s;
  instance.imports.resize(m.imported_funcs);
  instance.host_imports.resize(m.imported_funcs);
  KEX_TRY(bind_imports(instance, *resolved_));
  KEX_TRY(create_definitions(store, instance));
  fill_context(instance);
  fill_exports(instance);
  KEX_TRY(apply_segments(instance));
  if (m.start) {
    auto r = Func(instance.funcs[*m.start]).call(store, {}, {});
    if (!r) return Err(Error::text(r.error().message));
  }
  return Instance(&instance);
}

}  // namespace kex::engine
