// The linker: definitions by (module, name) and the resolution of a module's
// imports against them.
#include <string>
#include <unordered_map>

#include "platform/engine/engine.h"
#include "platform/engine/internal/runtime_state.h"

namespace kex::engine {
namespace {

// Keeps named definitions and matches a module's imports against them before any instance is made.
// Host functions, single items and whole instances all end up in one map, where a second
// definition under the same key is refused rather than replacing the first. The key joins both
// names with a zero byte, so that "a" with "bc" and "ab" with "c" stay distinct. Resolution looks
// up and type-checks each import, then copies the matches, in import order, into the object that
// instantiates.
std::string import_key(std::string_view module, std::string_view name) {
  std::string key(module);
  key.push_back('\0');
  key.append(name);
  return key;
}

}  // namespace

struct Linker::Definitions {
  std::unordered_map<std::string, Resolution> items;
};

Linker::Linker(const Engine& engine)
    : engine_(engine.state()), definitions_(std::make_unique<Definitions>()) {}
// Defined here because destroying the definitions needs their complete type, which the struct
// above supplies.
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
  // Shared ownership: resolved imports copied from this entry keep the host function alive after
  // the linker is gone.
  r.host = std::move(host);
  if (!definitions_->items.emplace(import_key(module, name), std::move(r)).second)
    return Err(
        Error::text("import of `" + std::string(module) + "::" + std::string(name) + "` defined twice"));
  return {};
}

Result<void, Error> Linker::define(std::string_view module, std::string_view name, Extern item) {
  Resolution r;
  r.kind = item.kind;
  // Just a pointer to the item's state, so that state has to outlive the linker's use of it.
  r.item = item.state;
  if (!definitions_->items.emplace(import_key(module, name), std::move(r)).second)
    return Err(
        Error::text("import of `" + std::string(module) + "::" + std::string(name) + "` defined twice"));
  return {};
}

Result<void, Error> Linker::define_instance(std::string_view module, const Instance& instance) {
  // Stops at the first name already taken; exports added before it stay defined.
  for (const auto& [name, item] : instance.state()->exports) KEX_TRY(define(module, name, item));
  return {};
}

namespace {

// The actual range must lie within the wanted one. For wanted 1 to 2, an actual 2 to 2 fits, while
// 1 to 3 or 1 without a maximum does not.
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
  // Must precede the switch: the casts there trust that `r.item` has the type the import's kind
  // names.
  if (r.kind != import.kind)
    return incompatible(std::string("expected ") + extern_kind_name(import.kind) + ", found " +
                        extern_kind_name(r.kind));
  switch (import.kind) {
    case ExternKind::Func: {
      const FuncType& actual = r.host ? r.host->type : *static_cast<FuncState*>(r.item)->type;
      if (actual != import.func_type)
        return incompatible("expected " + func_type_debug(import.func_type) + ", found " +
                            func_type_debug(actual));
      return {};
    }
    case ExternKind::Memory: {
      auto* m = static_cast<MemoryState*>(r.item);
      // The minimum compared is the current page count, so a memory created with 1 page and since
      // grown to 3 satisfies an import that wants 2.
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
    // Pushed in the order of the module's imports, since bind_imports pairs the two lists by
    // position. Being copies, they are unaffected by later definitions.
    resolved->imports.push_back(it->second);
  }
  return InstancePre(module, std::move(resolved));
}

}  // namespace kex::engine
