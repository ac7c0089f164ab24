/*
 * Runs the executor end to end: WebAssembly fixtures are prevalidated, compiled to artifacts,
 * loaded and called, and the output bytes or the exact error are compared. Tests of the whole road
 * use call_validate_block, and those of a named entry point use invoke. Both sides get default
 * parameters, because an artifact loads only into an engine configured like the one that compiled
 * it. Some tests touch process-wide state (the allocation tracker, a resource limit, the
 * environment), which they reset, confine to a child or clear themselves.
 */
#include "client/executor/jit/executor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/allocator/freeing_bump.h"
#include "client/executor/jit/engine_config.h"
#include "client/executor/jit/testing/largest_allocation.h"
#include "platform/engine/testing/process_memory.h"
#include "platform/log/capture.h"
#include "primitives/crypto/hashing/hashing.h"

namespace kc_executor_jit {
namespace {

using kc_executor_common::ExecutionError;
using kc_executor_common::RuntimeBuildError;
namespace execution_error = kc_executor_common::execution_error;
using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because the fatal ASSERT macros cannot stand in a function that returns a value. An
// unreadable file is recorded as a failure and gives empty bytes.
Bytes read_wasm(const std::string& name) {
  std::ifstream in(std::string(KEX_JIT_TESTDATA_DIR) + "/" + name + ".wasm", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes prepare(const std::string& name) {
  auto blob = kc_executor_common::prevalidate_code(read_wasm(name));
  EXPECT_TRUE(blob.has_value()) << name << ": " << blob.error().debug();
  auto artifact = prepare_artifact(std::move(blob).value(), {});
  EXPECT_TRUE(artifact.has_value()) << name << ": " << artifact.error().debug();
  // A failed compilation has been recorded above, and the empty bytes let the calling test go on
  // to its own checks.
  return artifact.has_value() ? std::move(artifact).value() : Bytes{};
}

// An unexpected success comes back as "built", so it shows up as a text mismatch in the caller.
std::string build_error_text(const kex::Result<CompiledRuntime, RuntimeBuildError>& runtime) {
  if (runtime.has_value()) return "built";
  return std::get<kc_executor_common::runtime_build_error::Other>(runtime.error().kind).text;
}

// Loads the artifact anew for each call, so nothing a guest does carries over into the next one.
// Unlike call_validate_block it takes the name of the export to run.
kex::Result<Bytes, ExecutionError> invoke(const Bytes& artifact, const std::string& target,
                                          const Bytes& input = {}) {
  auto runtime = load_artifact_runtime(artifact, {});
  EXPECT_TRUE(runtime.has_value()) << runtime.error().debug();
  return make_runtime_instance(*runtime).invoke(CallTarget{target}, input);
}

// The reference points into `error`, so the result holding that error must outlive it. An error of
// another kind makes std::get throw, which fails the test.
const kc_executor_common::MessageWithBacktrace& trap_of(const ExecutionError& error) {
  return std::get<execution_error::AbortedDueToTrap>(error.kind).message;
}

TEST(Executor, PreparedCodeLoadsAndValidateBlockOutputIsCopiedOut) {
  const Bytes artifact = prepare("entry_points");
  ASSERT_FALSE(artifact.empty());
  const Bytes input = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto output = call_validate_block(artifact, {}, input);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  EXPECT_EQ(*output, input);

  // Empty input is a valid call, and its empty output must arrive as a success and not as an
  // error.
  auto empty = call_validate_block(artifact, {}, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
}

TEST(Executor, BytesThatAreNoArtifactDoNotLoad) {
  // The loader is given plain WebAssembly here. Its error starts like the one of prevalidation,
  // but nothing is parsed by prevalidate_code in this test. rfind from position 0 matches the
  // prefix only at the very start.
  const std::string text = build_error_text(load_artifact_runtime(read_wasm("entry_points"), {}));
  EXPECT_EQ(text.rfind("cannot deserialize module: ", 0), 0u) << text;

  auto call = call_validate_block(read_wasm("entry_points"), {}, {});
  ASSERT_FALSE(call.has_value());
  // Through call_validate_block the same load failure arrives wrapped as a runtime construction
  // error.
  EXPECT_TRUE(std::holds_alternative<execution_error::RuntimeConstruction>(call.error().kind));
}

TEST(Executor, ImportsFromOtherModulesAndNonFunctionImportsAreRefused) {
  // Both modules prepare without error, because imports are judged when the runtime is built and
  // not when the code is compiled. The texts end in the module and field name of the refused
  // import.
  EXPECT_EQ(build_error_text(load_artifact_runtime(prepare("imports_foreign"), {})),
            "host doesn't provide any imports from non-env module: other:f");
  EXPECT_EQ(build_error_text(load_artifact_runtime(prepare("imports_global"), {})),
            "host doesn't provide any non function imports: env:g");
}

TEST(Executor, AMissingEnvFunctionBuildsAndTrapsWhenCalled) {
  const Bytes artifact = prepare("imports_missing");
  // The capture has to be in place before the load, since the missing import is logged while the
  // runtime is built. The lines are read before the second load inside call_validate_block.
  kex::log::LogCapture capture("kc_executor_jit::imports=debug");
  auto runtime = load_artifact_runtime(artifact, {});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().debug();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Missing import: 'ext_nothing_here' () -> ()"), std::string::npos) << lines[0];

  // The build succeeded with the import missing, so a module pays for it only when it really calls
  // the function.
  auto call = call_validate_block(artifact, {}, {});
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(trap_of(call.error()).message, "call to a missing function env:ext_nothing_here");
}

TEST(Executor, AGuestHashesItsInputThroughTheHost) {
  const Bytes artifact = prepare("hash_input");
  const Bytes input(1000, 0x61);
  auto output = call_validate_block(artifact, {}, input);
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  // The expected digest is computed directly on the host from the same bytes, so this also covers
  // reading guest memory and writing the result back.
  const auto expected = kp_hashing::blake2_256(input);
  EXPECT_EQ(*output, Bytes(expected.begin(), expected.end()));
}

TEST(Executor, AGuestLengthBeyondMemoryTrapsWithoutAHostBuffer) {
  const Bytes artifact = prepare("hash_input");
  auto runtime = load_artifact_runtime(artifact, {});
  ASSERT_TRUE(runtime.has_value());
  const RuntimeInstance instance = make_runtime_instance(*runtime);
  // Reset after loading, so that the allocations of building the runtime do not count. The figure
  // is read right after the call, before the assertions build strings of their own.
  testing::reset_largest_allocation();
  auto call = instance.invoke(CallTarget{"hash_whole_space"}, {});
  const std::size_t largest = testing::largest_allocation();
  ASSERT_FALSE(call.has_value());
  const std::string message = trap_of(call.error()).message;
  EXPECT_NE(message.find("Other: memory read is out of bounds"), std::string::npos) << message;
  // The bound is 16777216 bytes, which leaves room for what the call itself allocates. It is
  // checked only where allocations are tracked.
  if (testing::largest_allocation_tracked()) {
    EXPECT_LT(largest, std::size_t{1} << 24);
  }
}

TEST(Executor, GuestHeapBlocksComeFromTheCallsAllocator) {
  // __heap_base 1025 puts the heap at 1032; the empty input takes the first
  // 8-byte block (header 1032, block 1040), so the first 16-byte block is
  // 1056, and after freeing it the next allocation gets it back.
  auto output = call_validate_block(prepare("heap_blocks"), {}, {});
  ASSERT_TRUE(output.has_value()) << output.error().debug();
  // Two little-endian 32-bit addresses: 0x0420 is 1056, and the freed block comes back at the same
  // place. The first block ends at 1048, where the next 8-byte header lies, hence 1056.
  EXPECT_EQ(*output, (Bytes{0x20, 0x04, 0, 0, 0x20, 0x04, 0, 0}));
}

TEST(Executor, AHostPanicBecomesATrapWithItsText) {
  // The allocator fails inside a host function here, so the error reaches the caller as a trap,
  // with a fixed prefix before the allocator's text.
  auto call = invoke(prepare("heap_blocks"), "malloc_too_large");
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(trap_of(call.error()).message,
            "host code panicked while being called by the runtime: Failed to allocate memory: \"Requested "
            "allocation size is too large\"");
}

// A growth the engine refuses (here the kernel does, under a data limit) is
// logged as an error by the heap memory with the engine's reason, and the
// allocation fails as out of space. In a child: the limit is for good.
TEST(Executor, AGrowthTheEngineRefusesIsLoggedWithItsReason) {
  // Compiled before the fork, so the child has only to load the artifact and run it.
  const Bytes artifact = prepare("heap_blocks");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs no exit handlers and prints no test
  // report of its own. The exit code tells the parent which check failed.
  if (child == 0) {
    kex::log::LogCapture capture("wasm-executor=trace");
    auto runtime = load_artifact_runtime(artifact, {});
    if (!runtime) _exit(10);
    // The limit is what the process holds now plus 8 MiB, measured after the runtime was loaded.
    // The growth of 256 pages needs 16 MiB and cannot fit, while small host allocations still can.
    const rlimit limit{kex::engine::testing::private_writable_bytes() + (8 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(11);
    auto call = make_runtime_instance(*runtime).invoke(CallTarget{"malloc_grows"}, {});
    if (call) _exit(12);
    if (trap_of(call.error()).message !=
        "host code panicked while being called by the runtime: Failed to allocate memory: \"Allocator ran "
        "out of "
        "space\"")
      _exit(13);
    const auto lines = capture.lines();
    // The executor's event, then the allocator's.
    if (lines.size() != 2) _exit(14);
    // The executor logs the 256 pages that were asked for, while the allocator logs totals: 1 page
    // before and 1 + 256 = 257 after.
    if (lines[0].find(
            " ERROR wasm-executor: Failed to grow memory by 256 pages: cannot commit linear memory: "
            "Cannot allocate memory") == std::string::npos)
      _exit(15);
    if (lines[1].find(" ERROR wasm-heap: Failed to grow memory from 1 pages to 257 pages") ==
        std::string::npos)
      _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so that case is told apart first and the raw
  // status printed.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Executor, EntryPointChecksAndOutputBounds) {
  const Bytes artifact = prepare("entry_points");
  struct Case {
    std::string target;
    std::string other_text;  // empty: succeeds
  };
  // "memory" is an export but of the wrong kind, so its text differs from that of "not_there",
  // which is no export at all. The two signature rows share one wording.
  const Case cases[] = {
      {"exact_end", ""},
      {"wrong_result", "Exported function 'wrong_result' has invalid signature."},
      {"three_params", "Exported function 'three_params' has invalid signature."},
      {"not_there", "Exported method not_there is not found"},
      {"memory", "Export memory is not a function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto call = invoke(artifact, c.target);
    if (c.other_text.empty()) {
      ASSERT_TRUE(call.has_value()) << call.error().debug();
      EXPECT_EQ(call->size(), 4u);
    } else {
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), other_executor_error(c.other_text));
    }
  }
  // Kept out of the table because it fails with an error kind of its own and not with an Other
  // text.
  auto past_end = invoke(artifact, "past_end");
  ASSERT_FALSE(past_end.has_value());
  EXPECT_EQ(past_end.error(), ExecutionError{execution_error::OutputExceedsBounds{}});

  // Preparation accepts this module, since the heap policy asks for a memory section and not for
  // an export. The missing export shows only when the module is called.
  auto missing_memory = call_validate_block(prepare("no_memory_export"), {}, {});
  ASSERT_FALSE(missing_memory.has_value());
  EXPECT_EQ(missing_memory.error(), other_executor_error("memory is not exported under `memory` name"));
}

TEST(Executor, AGuestTrapIsAbortedDueToTrapWithABacktrace) {
  auto call = invoke(prepare("entry_points"), "trap");
  ASSERT_FALSE(call.has_value()) << "no trap";
  const auto& trap = trap_of(call.error());
  // The message can be compared whole because the backtrace is kept in a separate field.
  EXPECT_EQ(trap.message, "unreachable instruction executed");
  ASSERT_TRUE(trap.backtrace.has_value());
  EXPECT_NE(trap.backtrace->backtrace_string.find("func["), std::string::npos)
      << trap.backtrace->backtrace_string;
}

TEST(Executor, AnInputLargerThanTheLargestHeapBlockIsRefusedBeforeTheCall) {
  // One byte more than a heap block may hold. The host asks the allocator for room for the input
  // before guest code runs, so this is an allocator error, whereas the same failure inside a host
  // call becomes a trap.
  const Bytes input(kc_allocator::kMaxAllocation + 1, 0);
  auto call = call_validate_block(prepare("entry_points"), {}, input);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), (ExecutionError{execution_error::Allocator{kc_allocator::AllocatorError{
                              kc_allocator::allocator_error::RequestedAllocationTooLarge{}}}}));
}

TEST(EngineConfig, FollowsTheSemantics) {
  // A value inherited from the environment of the test run would otherwise change the profiling
  // setting checked below.
  unsetenv("EMBER_PROFILE");
  auto semantics = kc_executor_common::semantics_from_params({});
  // The policy is set by hand and adjust_instance_policy is not called, so the expectation does
  // not hang on the kernel.
  semantics.instance_policy = kc_executor_common::InstancePolicy::FreshCow;
  const kex::engine::Config config = build_engine_config(semantics);
  EXPECT_EQ(config.opt_level, kex::engine::OptLevel::SpeedAndSize);
  EXPECT_TRUE(config.nan_canonicalization);
  EXPECT_FALSE(config.egraph_optimization);
  EXPECT_EQ(config.profiling, kex::engine::ProfilingStrategy::None);
  EXPECT_EQ(config.max_native_stack, 268435456u);
  EXPECT_FALSE(config.parallel_compilation);
  EXPECT_EQ(config.features, kex::engine::Features{});
  EXPECT_TRUE(config.copy_on_write);
  EXPECT_EQ(config.dense_image_size, 2080u * 65536u);
  EXPECT_TRUE(config.on_demand_instances);

  // Second round with the opposite choices: no copy-on-write, no stack limit, which gives the 1
  // MiB default, and one feature switched on.
  semantics.instance_policy = kc_executor_common::InstancePolicy::Fresh;
  semantics.stack_limit.reset();
  semantics.bulk_memory = true;
  const kex::engine::Config fresh = build_engine_config(semantics);
  EXPECT_FALSE(fresh.copy_on_write);
  EXPECT_EQ(fresh.max_native_stack, 1048576u);
  EXPECT_TRUE(fresh.features.bulk_memory);
}

TEST(EngineConfig, TheProfilingVariable) {
  const auto semantics = kc_executor_common::semantics_from_params({});
  setenv("EMBER_PROFILE", "jitdump", 1);
  EXPECT_EQ(build_engine_config(semantics).profiling, kex::engine::ProfilingStrategy::JitDump);

  // Two builds meet the unknown value but one line is expected. The flag behind the warning lasts
  // as long as the process, so this holds only if nothing before it has already triggered the
  // warning.
  kex::log::LogCapture capture("kc_executor_jit::runtime=warn");
  setenv("EMBER_PROFILE", "perf", 1);
  EXPECT_EQ(build_engine_config(semantics).profiling, kex::engine::ProfilingStrategy::None);
  EXPECT_EQ(build_engine_config(semantics).profiling, kex::engine::ProfilingStrategy::None);
  // Cleared before the assertions, so a failing one cannot leave the variable set for later tests.
  unsetenv("EMBER_PROFILE");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("EMBER_PROFILE is set to unknown value, ignored."), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kc_executor_jit
