// The engine, loaded modules, stores and the handles of engine.h.
#include <algorithm>
#include <mutex>

#include "platform/engine/engine.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/target.h"
#include "platform/engine/internal/trap_handler.h"
#include "platform/engine/internal/validator.h"

namespace kex::engine {

using internal::TableEntry;
using internal::TrapCode;

// Returns the number of a signature within this engine; modules loaded into the same engine get
// the same number for the same type. Numbers start at 1: the first key gets 1, the next new key 2,
// and the first key seen again still 1, because emplace then inserts nothing and drops the number
// computed for it. Zero is never handed out.
std::uint32_t EngineState::signature_id(const FuncType& type) {
  std::string key;
  for (ValueType t : type.params) key.push_back(static_cast<char>(t));
  key.push_back('|');
  for (ValueType t : type.results) key.push_back(static_cast<char>(t));
  // Covers both reading the size and inserting. Otherwise two threads loading modules could give
  // one number to two keys.
  std::lock_guard lock(signatures_lock);
  auto [it, inserted] = signatures.emplace(key, static_cast<std::uint32_t>(signatures.size()) + 1);
  return it->second;
}

// The settings and the processor are checked before any state exists, so a refused configuration
// leaves nothing behind. A jitdump that cannot be opened fails the creation too.
Result<Engine, Error> Engine::create(const Config& config) {
  std::string unsupported = unsupported_setting(config);
  if (!unsupported.empty()) return Err(Error::text(unsupported + " is not implemented by the engine"));
  // Without this check a missing instruction would surface only as a fault in the middle of
  // compiled code.
  if (!internal::processor_runs_target_code())
    return Err(Error::text(std::string("this processor lacks the ") + internal::kTargetCpu +
                           " instructions that compiled code uses"));
  auto state = std::make_shared<EngineState>();
  state->config = config;
  if (config.profiling == ProfilingStrategy::JitDump) state->jitdump = KEX_TRY(internal::JitDump::open());
  return Engine(std::move(state));
}

Result<Config, Error> artifact_config(std::span<const std::uint8_t> artifact) {
  const internal::ArtifactHeader header = KEX_TRY(internal::read_artifact_header(artifact, true));
  return header.settings;
}

const Config& Engine::config() const { return state_->config; }

Result<Module, Error> Engine::deserialize(std::span<const std::uint8_t> artifact) const {
  return deserialize(ArtifactFile::copy(artifact));
}

// Reads the artifact, checks its declarations, maps the code and only then fills in the rest of
// the state. A failure on the way returns the error and drops the partly built state, whose
// CodeImage unmaps itself.
Result<Module, Error> Engine::deserialize(const ArtifactFile& file) const {
  const internal::ArtifactStorage& artifact = *file.storage();
  auto loaded = KEX_TRY(internal::read_artifact(state_->config, file.bytes(), artifact.checksum_checked));
  // The metadata comes from the artifact and not from a module validated in this call, so indices
  // and limits are checked again. Function bodies are not part of this check.
  auto declarations = internal::validate_declarations(loaded.module);
  if (!declarations) return Err(std::move(declarations).error().context("artifact module metadata"));
  auto state = std::make_shared<ModuleState>();
  state->engine = state_;
  state->artifact = file.storage();
  // The state's address is registered as the owner of the code range, and symbolize casts it back
  // to a ModuleState. The state must therefore stay at this address while its code is registered.
  state->code = KEX_TRY(CodeImage::load(artifact, loaded.code_region, state.get()));
  state->function_offsets = std::move(loaded.code.function_offsets);
  state->stub_offsets = std::move(loaded.code.stub_offsets);
  state->trampoline_offsets = std::move(loaded.code.trampoline_offsets);
  state->image_size = loaded.code.image.size();
  // Kept undecoded; function_name decodes it on the first lookup.
  state->name_section = loaded.names;
  state->data_image_address = loaded.image_address;
  state->data_image = loaded.image_region;
  state->module = std::move(loaded.module);
  // Must follow the assignments of code, offsets, image size and module. It makes code_map, which
  // is built only once, so an earlier call would fix an incomplete map for good.
  if (state_->jitdump) record_for_profiler(*state_->jitdump, *state);
  // Keeps the order of the types, so signatures[i] belongs to types[i].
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
// The StoreState stays where it is on the heap, so handles pointing into it remain valid. Only the
// owner pointer has to follow, because host functions receive the Store through it. The moved-from
// store has no state left, so its accessors must not be called.
Store::Store(Store&& other) noexcept : state_(std::move(other.state_)) {
  if (state_) state_->owner = this;
}
Store& Store::operator=(Store&& other) noexcept {
  state_ = std::move(other.state_);
  if (state_) state_->owner = this;
  return *this;
}
StoreData* Store::data() const { return state_->data.get(); }

// Each GlobalState is its own allocation, so the pointer in the handle survives growth of the
// vector. The bits are stored as given, without a check against the type.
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
  // A raw pointer into the vector, used by the table helpers. Code that resizes `entries` must set
  // it and vm.size again.
  t->vm.entries = t->entries.data();
  t->vm.size = limits.min;
  return Table(t);
}

// --- handles -----------------------------------------------------------------

namespace {

// Made here, after the guest call, from what the trap recorded without
// allocating.
std::string trap_message(const internal::GuestTrap& trap) {
  switch (trap.code) {
    case TrapCode::HostError:
      return host_failure_text(trap.host);
    case TrapCode::MemoryCommitFailed:
      // The `false` says that the maximum was not passed: memory_grow_helper answers that case
      // with -1 and does not trap.
      return grow_failure_text(GrowFailure{false, trap.os_error});
    default:
      return internal::trap_code_text(trap.code);
  }
}

}  // namespace

const FuncType& Func::type() const { return *state_->type; }

// Arguments and results share one buffer of 64-bit slots, which the guest call reads and then
// overwrites. Only the counts can be checked, as a RawValue carries no type. After a trap
// `results` is left untouched.
Result<void, Trap> Func::call(Store& store, std::span<const RawValue> args,
                              std::span<RawValue> results) const {
  const FuncType& type = *state_->type;
  if (args.size() != type.params.size() || results.size() != type.results.size())
    return Err(Trap{TrapKind::Host, "wrong number of arguments or results for " + func_type_debug(type)});
  // Sized for the larger side: two arguments and one result need 2 slots. The 1 keeps data()
  // pointing at a real slot when there are neither.
  std::vector<std::uint64_t> values(std::max<std::size_t>({args.size(), results.size(), 1}));
  for (std::size_t k = 0; k < args.size(); ++k) values[k] = args[k].bits;
  internal::GuestTrap trap;
  const bool completed =
      internal::call_guest(state_->trampoline, state_->context, state_->code, values.data(),
                           &store.state()->stack_limit, store.state()->engine->config.max_native_stack, trap);
  if (!completed) return Err(Trap{trap_kind(trap.code), trap_message(trap), symbolize(trap)});
  for (std::size_t k = 0; k < results.size(); ++k) results[k].bits = values[k];
  return {};
}

GlobalType Global::type() const { return state_->type; }
RawValue Global::get() const { return RawValue{state_->cell}; }
Result<void, Error> Global::set(RawValue value) const {
  if (!state_->type.is_mutable) return Err(Error::text("global is immutable"));
  state_->cell = value.bits;
  return {};
}

std::uint32_t Table::size() const { return state_->vm.size; }
// The minimum reported is the present size, not the one the table was declared with.
Limits Table::limits() const { return Limits{state_->vm.size, state_->limits.max}; }

}  // namespace kex::engine
