/*
 * Checks import resolution at three levels: what a linker holds after resolve_imports, the raw
 * signatures derived for host functions, and what a guest call reports when a host body returns,
 * fails or throws. The modules are wasm files from the test data directory, which prepared() turns
 * into artifacts. The shim test replaces a registration's invoker with scripted_call, so the
 * argument passed through the guest picks the outcome.
 */
#include "client/executor/jit/imports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/executor/jit/compile.h"
#include "client/executor/jit/engine_config.h"
#include "client/executor/jit/host_call_context.h"
#include "client/executor/jit/runtime.h"
#include "support/panic.h"

namespace kc_executor_jit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kex::engine::ValueType;

Bytes prepared(const std::string& name) {
  std::ifstream in(std::string(KEX_JIT_TESTDATA_DIR) + "/" + name + ".wasm", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return prepare_artifact(kc_executor_common::prevalidate_code(code).value(), {}).value();
}

// Takes the same steps as build_runtime before it loads a module, with default parameters:
// semantics, instance policy adjustment, engine configuration. The artifacts are then loaded under
// the settings a runtime would use.
kex::engine::Engine worker_engine() {
  auto semantics = kc_executor_common::semantics_from_params({});
  kc_executor_common::adjust_instance_policy(semantics.instance_policy);
  return kex::engine::Engine::create(build_engine_config(semantics)).value();
}

TEST(ResolveImports, LinksOnlyTheHostFunctionsTheModuleImports) {
  const kex::engine::Engine engine = worker_engine();
  const kex::engine::Module module = engine.deserialize(prepared("hash_input")).value();
  kex::engine::Linker linker(engine);
  ASSERT_TRUE(resolve_imports(linker, module).has_value());
  EXPECT_TRUE(linker.is_defined("env", "ext_hashing_blake2_256_version_1"));
  // The count runs over the whole registry, so a second host function linked without being
  // imported would make it 2.
  std::size_t defined = 0;
  for (const kp_io::HostFunction& function : kp_io::host_functions())
    defined += linker.is_defined("env", function.import_name) ? 1 : 0;
  EXPECT_EQ(defined, 1u);
  // Pins the registry's size; adding or removing a host function has to be reflected here.
  EXPECT_EQ(kp_io::host_functions().size(), 53u);
}

// The prefix checked below is added by build_runtime only when instantiate_pre fails, so the wrong
// type gets past resolve_imports and is refused one step later.
TEST(ResolveImports, AMistypedHostImportFailsAtPreInstantiation) {
  auto runtime = load_artifact_runtime(prepared("imports_mistyped"), {});
  ASSERT_FALSE(runtime.has_value());
  const std::string text =
      std::get<kc_executor_common::runtime_build_error::Other>(runtime.error().kind).text;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the text is the engine's.
  EXPECT_EQ(text.rfind("cannot preinstantiate module: ", 0), 0u) << text;
}

TEST(HostFunctionType, IsTheRawSignature) {
  using Id = kp_io::HostFunctionId;
  EXPECT_EQ(host_function_type(kp_io::host_function(Id::hashing_blake2_256_version_1)),
            (kex::engine::FuncType{{ValueType::I64}, {ValueType::I32}}));
  EXPECT_EQ(host_function_type(kp_io::host_function(Id::allocator_free_version_1)),
            (kex::engine::FuncType{{ValueType::I32}, {}}));
  EXPECT_EQ(host_function_type(kp_io::host_function(Id::misc_print_num_version_1)),
            (kex::engine::FuncType{{ValueType::I64}, {}}));
}

// A registration entry whose invoker does what the case asks.
kex::Result<std::optional<std::uint64_t>, std::string> scripted_call(kc_executor_common::HostCallContext&,
                                                                     std::span<const std::uint64_t> args) {
  // The guest's argument selects the outcome: 0 returns 41, 1 returns an error text, 2 panics with
  // a text, and other values throw an int, a payload that carries no text.
  switch (args[0]) {
    case 0:
      return std::optional<std::uint64_t>(args[0] + 41);
    case 1:
      return kex::Err(std::string("marshalling: could not read 'data'"));
    case 2:
      kex::panic("a text payload");
    default:
      throw 7;
  }
}

// Through a guest call, as the shim is called in a runtime: the engine's
// boundary is where a panic of the host side is caught.
TEST(HostFunctionShim, TurnsErrorsAndPanicsIntoTrapTexts) {
  // A copy of a real registration, so replacing its invoker leaves the registry as it was.
  kp_io::HostFunction function = kp_io::host_function(kp_io::HostFunctionId::misc_print_num_version_1);
  function.call = &scripted_call;
  const kex::engine::Engine engine = worker_engine();
  const kex::engine::Module module = engine.deserialize(prepared("scripted_import")).value();
  kex::engine::Linker linker(engine);
  // The type is written out because the borrowed entry's own signature has no result, while
  // scripted_call returns a value for argument 0.
  ASSERT_TRUE(linker
                  .define_host("env", "scripted", kex::engine::FuncType{{ValueType::I64}, {ValueType::I64}},
                               host_function_shim(function))
                  .has_value());
  kex::engine::Store store(engine, std::make_unique<ExecutorStoreData>());
  const kex::engine::Instance instance = linker.instantiate_pre(module).value().instantiate(store).value();
  const kex::engine::Func call = *instance.get_func("call");

  struct Case {
    std::uint64_t argument;
    std::string trap;  // empty: returns 41
  };
  const Case cases[] = {
      {0, ""},
      {1, "marshalling: could not read 'data'"},
      {2, "host code panicked while being called by the runtime: a text payload"},
      {3, "host code panicked while being called by the runtime"},
  };
  // The cases share one store and instance, so the calls with 2 and 3 also show that the instance
  // can still be called after a trap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const kex::engine::RawValue args[] = {{c.argument}};
    kex::engine::RawValue results[1];
    auto r = call.call(store, args, results);
    if (c.trap.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(results[0].bits, 41u);
    } else {
      ASSERT_FALSE(r.has_value());
      // Returned errors and panics arrive as the same trap kind; only the message tells them
      // apart.
      EXPECT_EQ(r.error().kind, kex::engine::TrapKind::Host);
      EXPECT_EQ(r.error().message, c.trap);
    }
  }
  EXPECT_EQ(kHostPanicText.size(), 52u);
}

}  // namespace
}  // namespace kc_executor_jit
