/*
 * Takes a module from wasm bytes to a record of what its exports did. run_in_engine compiles,
 * loads, links and instantiates in turn, and the first stage that fails ends the run with its name
 * and error text. After that the exports share one store and instance, so memory and globals
 * changed by one call are seen by the next. The logging closures and the call loop share one
 * LogSink, which has to be pointed at a call's record before guest code runs.
 */
#include "platform/engine/fuzz/engine_run.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kex::engine::diff_fuzz {
namespace {

constexpr std::string_view kLoggingModule = "fuzzing-support";
constexpr std::string_view kHangLimitInitializer = "hangLimitInitializer";

// Where the logging imports write: the logs of the call under way.
struct LogSink {
  // Null while no export is being called; the arguments of a logging call made then, such as from
  // a start function, are dropped.
  std::vector<std::vector<TypedValue>>* current = nullptr;
};

// Pairs types and values by position, so there must be at least as many values as types.
std::vector<TypedValue> typed(const std::vector<ValueType>& types, std::span<const RawValue> values) {
  std::vector<TypedValue> out;
  for (std::size_t i = 0; i < types.size(); ++i) out.push_back(TypedValue{types[i], values[i].bits});
  return out;
}

Result<void, EngineFailure> define_imports(Linker& linker, const Module& module,
                                           const std::shared_ptr<LogSink>& sink) {
  for (const ImportInfo& import : module.imports()) {
    // An import with results is refused as well, because the logging closure writes none.
    if (import.kind != ExternKind::Func || import.module != kLoggingModule ||
        !import.func_type.results.empty())
      return Err(EngineFailure{"link", "no definition for the import " + import.module + "." + import.name});
    // A module may import the same name twice; the first definition then serves both.
    if (linker.is_defined(import.module, import.name)) continue;
    // The closure gets its own copy of the parameter types and a share of the sink, so neither
    // depends on this loop's variables.
    const std::vector<ValueType> params = import.func_type.params;
    auto logged = linker.define_host(import.module, import.name, import.func_type,
                                     [sink, params](Store&, std::span<const RawValue> args,
                                                    std::span<RawValue>) -> Result<void, std::string> {
                                       if (sink->current) sink->current->push_back(typed(params, args));
                                       return {};
                                     });
    if (!logged) return Err(EngineFailure{"link", logged.error().display()});
  }
  return {};
}

// Calls `func` with zero arguments; on a trap the outcome says which kind.
void call_with_zeros(Store& store, const Func& func, EngineCall& call) {
  const FuncType& type = func.type();
  const std::vector<RawValue> args(type.params.size());
  std::vector<RawValue> results(type.results.size());
  auto called = func.call(store, args, results);
  if (called) {
    call.results = typed(type.results, results);
    return;
  }
  call.outcome = called.error().kind == TrapKind::StackExhausted ? Outcome::DepthLimit : Outcome::Trapped;
  call.detail = called.error().display();
}

void call_exports(Store& store, const Module& module, const Instance& instance, LogSink& sink,
                  std::vector<EngineCall>& calls) {
  const std::optional<Func> hang_limit_initializer = instance.get_func(kHangLimitInitializer);
  for (const ExportInfo& e : module.exports()) {
    if (e.kind != ExternKind::Func) continue;
    // Growing the vector may move earlier records, which leaves the old sink pointer dangling. It
    // is set again below before guest code can log.
    EngineCall& call = calls.emplace_back();
    call.name = e.name;
    sink.current = &call.logs;
    if (hang_limit_initializer) {
      call_with_zeros(store, *hang_limit_initializer, call);
      // The initializer writes into the export's own record: if it traps, the export is not called
      // and the trap stands as its outcome. Otherwise its results are cleared, while anything it
      // logged stays.
      if (call.outcome != Outcome::Returned) continue;
      call.results.clear();
    }
    call_with_zeros(store, *instance.get_func(e.name), call);
  }
  sink.current = nullptr;
}

}  // namespace

std::string engine_run_text(const EngineRun& run) {
  std::string text;
  if (run.failure) text += "[failed at " + run.failure->stage + ": " + run.failure->text + "]\n";
  for (const EngineCall& call : run.calls) {
    text += "[call " + call.name + "]\n";
    for (const auto& log : call.logs) {
      text += "  log";
      for (TypedValue v : log) text += " " + value_text(v);
      text += "\n";
    }
    // A call that did not return has no results to print, but the logs it made before stopping are
    // already in the text.
    if (call.outcome != Outcome::Returned) {
      text += std::string("  ") + outcome_text(call.outcome) + ": " + call.detail + "\n";
      continue;
    }
    if (call.results.empty()) continue;
    text += "  result";
    for (TypedValue v : call.results) text += " " + value_text(v);
    text += "\n";
  }
  return text;
}

EngineRun run_in_engine(const Engine& engine, std::span<const std::uint8_t> wasm, Precompile precompile) {
  EngineRun run;
  // Moves the partly filled run out to the caller, so run must not be used after a call to this.
  auto fail = [&run](std::string stage, const Error& error) {
    run.failure = EngineFailure{std::move(stage), error.display()};
    return std::move(run);
  };
  auto artifact = precompile != nullptr ? precompile(engine, wasm) : engine.precompile(wasm);
  if (!artifact) return fail("compile", artifact.error());
  auto module = engine.deserialize(*artifact);
  if (!module) return fail("deserialize", module.error());
  Linker linker(engine);
  auto sink = std::make_shared<LogSink>();
  // The error already carries its stage, so it is stored as it is and not passed through fail.
  if (auto defined = define_imports(linker, *module, sink); !defined) {
    run.failure = defined.error();
    return run;
  }
  auto pre = linker.instantiate_pre(*module);
  if (!pre) return fail("link", pre.error());
  Store store(engine, nullptr);
  auto instance = pre->instantiate(store);
  if (!instance) return fail("instantiate", instance.error());
  call_exports(store, *module, *instance, *sink, run.calls);
  return run;
}

}  // namespace kex::engine::diff_fuzz
