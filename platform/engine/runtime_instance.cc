// Instantiation: an instance's memory, table, globals and functions, its
// context for generated code, its exports and the segments applied.
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "platform/engine/engine.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/runtime_state.h"

namespace kex::engine {

using internal::TableEntry;

// Turns a resolved module into a live instance inside a store, and looks up its exports by name.
// Instantiation binds the imports, creates the module's own memory, table and globals, fills the
// context with pointers to them, builds the export map, applies the segments and last runs the
// start function. Later steps read what earlier ones stored, so the order matters. The store owns
// the instance's state, and the handles handed out wrap pointers to such state. The typed getters
// share one lookup and yield nothing for an unknown name or an export of another kind.
std::optional<Extern> Instance::get_export(std::string_view name) const {
  auto it = state_->exports.find(std::string(name));
  if (it == state_->exports.end()) return std::nullopt;
  return it->second;
}

std::optional<Func> Instance::get_func(std::string_view name) const {
  auto e = get_export(name);
  // The cast below is unchecked, and `kind` is what tells which type `state` points to, so this
  // test has to come first.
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

namespace {

// For `GlobalGet`, `bits` is a global's index and the result is that global's value at this
// moment; otherwise `bits` is the value itself. The global read must already have its cell in
// `global_cells`.
std::uint64_t eval_const(const internal::ConstExpr& e, const InstanceState& instance) {
  if (e.kind == internal::ConstExpr::Kind::GlobalGet) return *instance.global_cells[e.bits];
  return e.bits;
}

// The code generated code calls for the function: an import's stub, or the
// function itself.
void* function_code(const ModuleState& ms, std::uint32_t index) {
  const internal::Module& m = ms.module;
  // `function_offsets` covers defined functions alone, so the imported count is subtracted: with 3
  // imported functions, index 2 reads `stub_offsets[2]` and index 5 reads `function_offsets[2]`.
  return ms.code->base +
         (index < m.imported_funcs ? ms.stub_offsets[index] : ms.function_offsets[index - m.imported_funcs]);
}

// The function's handle, made the first time it is asked for: most
// functions are never exported or started, and an instance of a large
// module should not pay for them.
FuncState* func_state(InstanceState& instance, std::uint32_t index) {
  // A reference into `funcs`, so the assignment at the end fills the cache. create_definitions
  // must have sized `funcs` before the first call.
  FuncState*& slot = instance.funcs[index];
  if (slot != nullptr) return slot;
  const ModuleState& ms = *instance.module;
  const std::uint32_t type_index = ms.module.func_types[index];
  auto f = std::make_unique<FuncState>();
  f->type = &ms.module.types[type_index];
  f->signature = ms.signatures[type_index];
  // This instance's context even for an imported function, since the code paired with it is this
  // module's stub and not the import's own code.
  f->context = &instance.context;
  f->code = function_code(ms, index);
  f->trampoline =
      reinterpret_cast<internal::EntryTrampoline>(ms.code->base + ms.trampoline_offsets[type_index]);
  f->module = instance.module;
  instance.store->funcs.push_back(std::move(f));
  // `f` is empty after the move, so the pointer is read back from its owner. It survives growth of
  // the list, which holds owning pointers rather than the states themselves.
  slot = instance.store->funcs.back().get();
  return slot;
}

Result<void, Error> bind_imports(InstanceState& instance, const InstancePre::Resolved& resolved) {
  const internal::Module& m = instance.module->module;
  // Counts function imports alone, while `k` counts imports of every kind: for memory, func,
  // global, func the two functions get slots 0 and 1.
  std::uint32_t func = 0;
  for (std::size_t k = 0; k < m.imports.size(); ++k) {
    const Resolution& r = resolved.imports[k];
    switch (m.imports[k].kind) {
      case ExternKind::Func:
        if (r.host) {
          // A host function has no generated code or context of its own; its definition is kept at
          // the same index in `host_imports`.
          instance.imports[func] = internal::ImportSlot{nullptr, nullptr};
          instance.host_imports[func] = r.host;
        } else {
          auto* f = static_cast<FuncState*>(r.item);
          // The callee's own context goes with its code, so that it runs against the memory and
          // globals of the instance that defined it.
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
        // The cell is shared, not copied: a write through either instance is seen by both.
        // Imported globals are pushed before defined ones, which keeps positions here equal to the
        // module's global indices.
        instance.global_cells.push_back(&static_cast<GlobalState*>(r.item)->cell);
        instance.global_states.push_back(static_cast<GlobalState*>(r.item));
        break;
    }
  }
  return {};
}

Result<void, Error> create_definitions(Store& store, InstanceState& instance) {
  const internal::Module& m = instance.module->module;
  // The list counts imported memories too, so a longer list means the module defines one, and it
  // is the last entry.
  if (m.memories.size() > m.imported_memories) {
    Memory memory = KEX_TRY(store.create_memory(m.memories.back()));
    instance.memory = memory.state();
  }
  if (m.tables.size() > m.imported_tables) {
    Table table = KEX_TRY(store.create_table(m.tables.back()));
    instance.table = table.state();
  }
  // In index order, so that an initializer can read the globals already pushed, imported ones
  // included.
  for (std::size_t g = m.imported_globals; g < m.globals.size(); ++g) {
    Global global = store.create_global(m.globals[g].type, RawValue{eval_const(m.globals[g].init, instance)});
    instance.global_cells.push_back(&global.state()->cell);
    instance.global_states.push_back(global.state());
  }
  // One empty slot per function, imported or defined; func_state fills a slot on first use.
  instance.funcs.assign(m.func_types.size(), nullptr);
  return {};
}

// Runs once the vectors have their final size: the context keeps their `data()` pointers, which a
// later push_back could leave dangling.
void fill_context(InstanceState& instance) {
  internal::VmContext& c = instance.context;
  // The base can be cached because growing a memory changes page protection in place and never
  // moves it. The size does change, and is reached through `memory` below.
  c.memory_base = instance.memory ? instance.memory->vm.base : nullptr;
  c.memory = instance.memory ? &instance.memory->vm : nullptr;
  // The address and not the value, so the context sees later changes to the store's limit.
  c.stack_limit = &instance.store->stack_limit;
  c.globals = instance.global_cells.data();
  c.table = instance.table ? &instance.table->vm : nullptr;
  c.imports = instance.imports.data();
  c.signatures = instance.module->signatures.data();
  c.helpers = &kGuestHelpers;
  c.instance = &instance;
}

void fill_exports(InstanceState& instance) {
  for (const internal::Export& e : instance.module->module.exports) {
    Extern item{e.kind, nullptr};
    switch (e.kind) {
      case ExternKind::Func:
        item.state = func_state(instance, e.index);
        break;
      case ExternKind::Memory:
        item.state = instance.memory;
        break;
      case ExternKind::Table:
        item.state = instance.table;
        break;
      case ExternKind::Global:
        // `global_states` follows the module's global indices, so a re-exported import leads to
        // the same state as the original.
        item.state = instance.global_states[e.index];
        break;
    }
    instance.exports.emplace(e.name, item);
  }
}

// The data image over its pages of the instance's memory: mapped privately
// from the artifact's memory file when the engine says copy-on-write, else
// (or where the kernel refuses the mapping) copied. The pages lie within the
// memory's initial size (read_artifact checked it).
Result<void, Error> apply_data_image(InstanceState& instance) {
  const ModuleState& module = *instance.module;
  const internal::ArtifactStorage& artifact = *module.artifact;
  std::uint8_t* target = instance.memory->vm.base + module.data_image_address;
  const std::size_t size = module.data_image.size;
  if (module.engine->config.copy_on_write && artifact.fd >= 0) {
    // `MAP_FIXED` replaces the pages where they stand, so the memory's base remains valid.
    // `MAP_PRIVATE` keeps the guest's writes out of the artifact file and away from other
    // instances mapping it.
    void* mapped = mmap(target, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, artifact.fd,
                        static_cast<off_t>(module.data_image.position));
    if (mapped != MAP_FAILED) return {};
    // A failed fixed mapping may have left a hole: fresh memory again.
    if (mmap(target, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0) == MAP_FAILED)
      return Err(Error::text("cannot map the data image: " + std::string(std::strerror(errno))));
  }
  std::memcpy(target, artifact.data + module.data_image.position, size);
  return {};
}

// Segments are applied in order; the first that does not fit stops
// instantiation, and what earlier segments wrote stays. The leading data
// segments are the data image, which leaves memory as they would.
Result<void, Error> apply_segments(InstanceState& instance) {
  const internal::Module& m = instance.module->module;
  for (const internal::ElementSegment& seg : m.elements) {
    // The offset is read as an unsigned 32-bit number and widened, so the sum below cannot wrap:
    // 0xFFFFFFFF plus 2 gives 0x100000001 and fails the check, where 32-bit arithmetic would give
    // 1.
    const std::uint64_t offset = static_cast<std::uint32_t>(eval_const(seg.offset, instance));
    TableState& table = *instance.table;
    // The whole segment is checked before its first entry is written, so a segment is applied
    // fully or not at all. An empty one may start at the table's end but not beyond it.
    if (offset + seg.functions.size() > table.vm.size) return Err(Error::text("out of bounds table access"));
    for (std::size_t k = 0; k < seg.functions.size(); ++k) {
      const std::uint32_t index = seg.functions[k];
      const std::uint32_t signature = instance.module->signatures[m.func_types[index]];
      // The entry carries this instance's context, since the table may be shared and called
      // through from another instance. Taking the code directly avoids making a handle for each
      // entry.
      table.entries[offset + k] =
          TableEntry{function_code(*instance.module, index), &instance.context, signature, 0};
    }
  }
  if (instance.module->data_image.size != 0) KEX_TRY(apply_data_image(instance));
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
  // The store takes ownership before anything can fail. A failed instantiation therefore leaves
  // its state alive, which matters because table entries it already wrote may point at its
  // context.
  s.instances.push_back(std::make_unique<InstanceState>());
  InstanceState& instance = *s.instances.back();
  instance.module = module_.state();
  instance.store = &s;
  // Sized up front, as bind_imports writes these by index.
  instance.imports.resize(m.imported_funcs);
  instance.host_imports.resize(m.imported_funcs);
  KEX_TRY(bind_imports(instance, *resolved_));
  KEX_TRY(create_definitions(store, instance));
  fill_context(instance);
  fill_exports(instance);
  KEX_TRY(apply_segments(instance));
  // Last, because the start function may use the memory, table and globals that the steps above
  // prepared. A trap in it makes instantiation fail with the trap's message.
  if (m.start) {
    auto r = Func(func_state(instance, *m.start)).call(store, {}, {});
    if (!r) return Err(Error::text(r.error().message));
  }
  return Instance(&instance);
}

}  // namespace kex::engine
