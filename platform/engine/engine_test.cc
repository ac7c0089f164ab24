#include "platform/engine/engine.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/compiler/precompile.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/artifact.h"
#include "platform/engine/internal/runtime_state.h"
#include "platform/engine/internal/trap_handler.h"
#include "platform/engine/internal/validator.h"
#include "platform/engine/testing/artifact_file.h"
#include "platform/engine/testing/module_bytes.h"
#include "platform/engine/testing/process_memory.h"
#include "support/panic.h"

#if defined(__SANITIZE_ADDRESS__)
#define ENGINE_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENGINE_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef ENGINE_TEST_UNDER_ASAN
#define ENGINE_TEST_UNDER_ASAN 0
#endif

// Every allocation of the test binary passes here; those made in guest frames
// or in the helpers they call, outside host functions, are counted. Under
// AddressSanitizer the sanitizer owns the allocation functions (and pairs
// them itself), so nothing is replaced and nothing counted there.
std::atomic<std::size_t> g_allocations_in_guest_frames{0};
constexpr bool kCountsAllocations = !ENGINE_TEST_UNDER_ASAN;

#if !ENGINE_TEST_UNDER_ASAN
// The replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (kex::engine::internal::in_guest_frames()) ++g_allocations_in_guest_frames;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace kex::engine {
namespace {

std::vector<std::uint8_t> read_fixture(const char* name) {
  std::ifstream in(std::string("testdata/") + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Config test_config() {
  Config config;
  config.nan_canonicalization = true;
  config.max_native_stack = 256 * 1024;
  return config;
}

Result<void, std::string> add_on_host(Store&, std::span<const RawValue> args, std::span<RawValue> results) {
  results[0] = RawValue::from_i32(args[0].i32() + args[1].i32());
  return {};
}

Result<void, std::string> fail_on_host(Store&, std::span<const RawValue>, std::span<RawValue>) {
  return Err(std::string("the host said no"));
}

// A module compiled and instantiated: by default basics.wat with its two
// host imports.
struct Fixture {
  Engine engine;
  Module module;
  Store store;
  Instance instance;

  static Fixture make(const Config& config = test_config(),
                      const std::vector<std::uint8_t>& wasm = read_fixture("basics.wasm"),
                      HostFunction host_add = add_on_host, HostFunction host_fail = fail_on_host) {
    return build(config, wasm, std::nullopt, [&](Linker& linker) {
      using V = ValueType;
      (void)linker.define_host("env", "host_add", FuncType{{V::I32, V::I32}, {V::I32}}, std::move(host_add));
      (void)linker.define_host("env", "host_fail", FuncType{}, std::move(host_fail));
    });
  }

  // Every function compiled by `tier` where given, else by the tier rule;
  // `define` gives the imports.
  static Fixture build(const Config& config, std::span<const std::uint8_t> wasm,
                       std::optional<internal::Tier> tier, const std::function<void(Linker&)>& define = {}) {
    Engine engine = *Engine::create(config);
    auto artifact = tier ? internal::precompile_with_tier(engine, wasm, *tier) : engine.precompile(wasm);
    if (!artifact) panic(artifact.error().display());
    auto module = engine.deserialize(*artifact);
    if (!module) panic(module.error().display());
    Linker linker(engine);
    if (define) define(linker);
    auto pre = linker.instantiate_pre(*module);
    if (!pre) panic(pre.error().display());
    Store store(engine, nullptr);
    auto instance = pre->instantiate(store);
    if (!instance) panic(instance.error().display());
    return Fixture{engine, *module, std::move(store), *instance};
  }

  Result<std::vector<RawValue>, Trap> call(const char* name, std::vector<RawValue> args) {
    auto func = instance.get_func(name);
    if (!func) panic(std::string("no export ") + name);
    std::vector<RawValue> results(func->type().results.size());
    KEX_TRY(func->call(store, args, results));
    return results;
  }
};

using testing::leb;
using testing::section;

RawValue i32(std::int32_t v) { return RawValue::from_i32(v); }

std::vector<std::uint32_t> functions_of(const Trap& trap) {
  std::vector<std::uint32_t> out;
  for (const BacktraceFrame& frame : trap.backtrace) out.push_back(frame.function);
  return out;
}
RawValue i64(std::int64_t v) { return RawValue::from_i64(v); }
RawValue f64(double v) { return RawValue::from_f64(v); }

TEST(Engine, RefusesUnimplementedSettingsByName) {
  struct Case {
    void (*set)(Config&);
    const char* name;
  };
  const Case cases[] = {
      {[](Config& c) { c.features.reference_types = true; }, "reference types"},
      {[](Config& c) { c.features.simd = true; }, "SIMD"},
      {[](Config& c) { c.features.threads = true; }, "threads"},
      {[](Config& c) { c.features.memory64 = true; }, "64-bit memory"},
      {[](Config& c) { c.egraph_optimization = true; }, "e-graph"},
  };
  for (const Case& c : cases) {
    Config config;
    c.set(config);
    auto engine = Engine::create(config);
    ASSERT_FALSE(engine.has_value()) << c.name;
    EXPECT_NE(engine.error().display().find(c.name), std::string::npos) << engine.error().display();
  }
  EXPECT_TRUE(Engine::create(Config{}).has_value());
}

TEST(Engine, CallsWithRawValues) {
  Fixture f = Fixture::make();
  EXPECT_EQ((*f.call("add", {i32(2), i32(40)}))[0].i32(), 42);
  EXPECT_EQ((*f.call("add", {i32(INT32_MAX), i32(1)}))[0].i32(), INT32_MIN);
  EXPECT_EQ((*f.call("call_host_add", {i32(20), i32(22)}))[0].i32(), 42);
  EXPECT_EQ((*f.call("rem_s", {i32(INT32_MIN), i32(-1)}))[0].i32(), 0);
  EXPECT_EQ((*f.call("indirect", {i32(0), i32(3), i32(4)}))[0].i32(), 7);
  // -0 is the smaller zero.
  EXPECT_EQ((*f.call("fmin", {RawValue::from_f32(0.0f), RawValue::from_f32(-0.0f)}))[0].f32_bits(),
            0x80000000u);
  EXPECT_EQ((*f.call("nearest", {f64(2.5)}))[0].bits, f64(2.0).bits);
  EXPECT_EQ((*f.call("nearest", {f64(-3.5)}))[0].bits, f64(-4.0).bits);
  // Canonicalised NaNs, including through demotion.
  const RawValue inf = f64(INFINITY), minus_inf = f64(-INFINITY);
  EXPECT_EQ((*f.call("fadd", {inf, minus_inf}))[0].bits, 0x7FF8000000000000u);
  EXPECT_EQ((*f.call("demote", {RawValue::from_f64_bits(0xFFF4000000000001u)}))[0].f32_bits(), 0x7FC00000u);
}

TEST(Engine, TrapsSayWhatHappened) {
  Fixture f = Fixture::make();
  struct Case {
    const char* name;
    std::vector<RawValue> args;
    TrapKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unreachable", {}, TrapKind::Unreachable, "unreachable instruction executed"},
      {"div_s", {i32(1), i32(0)}, TrapKind::IntegerDivideByZero, "integer divide by zero"},
      {"div_s", {i32(INT32_MIN), i32(-1)}, TrapKind::IntegerOverflow, "integer overflow"},
      {"trunc", {f64(NAN)}, TrapKind::InvalidConversion, "invalid conversion to integer"},
      {"trunc", {f64(2147483648.0)}, TrapKind::IntegerOverflow, "integer overflow"},
      {"load", {i32(65533)}, TrapKind::MemoryOutOfBounds, "out of bounds memory access"},
      {"load", {i32(-1)}, TrapKind::MemoryOutOfBounds, "out of bounds memory access"},
      {"load_far", {i32(-1)}, TrapKind::MemoryOutOfBounds, "out of bounds memory access"},
      {"dead_load", {i32(65536)}, TrapKind::MemoryOutOfBounds, "out of bounds memory access"},
      {"indirect", {i32(2), i32(0), i32(0)}, TrapKind::UndefinedElement, "undefined element"},
      {"indirect", {i32(1), i32(0), i32(0)}, TrapKind::UninitializedElement, "uninitialized element"},
      {"indirect_wrong_type", {i32(0)}, TrapKind::IndirectCallTypeMismatch, "indirect call type mismatch"},
      {"call_host_fail", {}, TrapKind::Host, "the host said no"},
  };
  for (const Case& c : cases) {
    auto r = f.call(c.name, c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message, c.text) << c.name;
  }
  // The trap names the guest frames by function index.
  auto deep = f.call("unreachable", {});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(functions_of(deep.error()), std::vector<std::uint32_t>{5});
  EXPECT_EQ(backtrace_text(deep.error()).rfind("    0: func[5]+0x", 0), 0u) << backtrace_text(deep.error());
  auto host = f.call("call_host_fail", {});
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(functions_of(host.error()),
            (std::vector<std::uint32_t>{1, 4}));  // the import's stub, then its caller
  // The instance goes on working after traps.
  EXPECT_EQ((*f.call("load", {i32(65532)}))[0].i32(), 0);
}

// basics.wasm with a "name" section naming its functions 1 and 4, the
// second name cut short when `truncated`.
std::vector<std::uint8_t> basics_with_names(bool truncated) {
  std::vector<std::uint8_t> wasm = read_fixture("basics.wasm");
  testing::Bytes names = {2, 1, 9};
  names.insert(names.end(), {'h', 'o', 's', 't', '_', 'f', 'a', 'i', 'l'});
  names.insert(names.end(), {4, 14});
  const std::string caller = "call_host_fail";
  names.insert(names.end(), caller.begin(), caller.end() - (truncated ? 3 : 0));
  testing::Bytes content = {4, 'n', 'a', 'm', 'e', 1};
  leb(content, names.size());
  content.insert(content.end(), names.begin(), names.end());
  section(wasm, 0, content);
  return wasm;
}

// Backtrace lines name each frame's function when the module's "name"
// section does, with the frame's offset in the function's code; a
// malformed name section costs only the names it no longer holds.
TEST(Engine, BacktracesNameFunctionsFromTheNameSection) {
  for (bool truncated : {false, true}) {
    SCOPED_TRACE(truncated);
    Fixture f = Fixture::make(test_config(), basics_with_names(truncated));
    auto r = f.call("call_host_fail", {});
    ASSERT_FALSE(r.has_value());
    const std::vector<BacktraceFrame>& frames = r.error().backtrace;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].function, 1u);
    EXPECT_EQ(frames[0].name, "host_fail");
    EXPECT_EQ(frames[1].function, 4u);
    EXPECT_EQ(frames[1].name, truncated ? "" : "call_host_fail");
    EXPECT_GT(frames[1].code_offset, 0u) << "a return address lies past the function's start";
    char expected[128];
    std::snprintf(expected, sizeof expected, "    0: func[1] host_fail+0x%x\n    1: func[4]%s+0x%x",
                  frames[0].code_offset, truncated ? "" : " call_host_fail", frames[1].code_offset);
    EXPECT_EQ(backtrace_text(r.error()), expected);
  }
}

// Names come from the module: one cannot forge a line of the backtrace, and
// a long one is cut (between characters) rather than shown whole.
TEST(Engine, BacktracesShowNamesHarmlessly) {
  Trap trap;
  trap.backtrace = {{7, "evil\n    1: func[0] forged\x7f", 0x10},
                    {8, std::string(600, 'a') + "\xc3\xa9", 0x20},
                    {9, std::string(511, 'b') + "\xc3\xa9", 0x30}};
  EXPECT_EQ(backtrace_text(trap),
            "    0: func[7] evil\\u{a}    1: func[0] forged\\u{7f}+0x10\n"
            "    1: func[8] " +
                std::string(512, 'a') +
                "...+0x20\n"
                "    2: func[9] " +
                std::string(511, 'b') + "...+0x30");
}

TEST(Engine, HostExceptionsBecomeTraps) {
  Engine engine = *Engine::create(test_config());
  auto module = *engine.deserialize(*engine.precompile(read_fixture("basics.wasm")));
  Linker linker(engine);
  using V = ValueType;
  ASSERT_TRUE(linker
                  .define_host("env", "host_add", FuncType{{V::I32, V::I32}, {V::I32}},
                               [](Store&, std::span<const RawValue>, std::span<RawValue>)
                                   -> Result<void, std::string> { panic("broken invariant"); })
                  .has_value());
  ASSERT_TRUE(linker.define_host("env", "host_fail", FuncType{}, nullptr).has_value());
  Store store(engine, nullptr);
  Instance instance = *(*linker.instantiate_pre(module)).instantiate(store);
  std::vector<RawValue> results(1);
  auto r = instance.get_func("call_host_add")->call(store, std::vector<RawValue>{i32(1), i32(2)}, results);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrapKind::Host);
  EXPECT_NE(r.error().message.find("broken invariant"), std::string::npos) << r.error().message;
}

// Each row of traps.def: its code, its kind, its text, and the signal
// handler's reading of the trap instruction generated code emits for it.
TEST(Traps, EveryRowHasItsCodeKindTextAndDecoding) {
  struct Row {
    internal::TrapCode code;
    TrapKind kind;
    std::uint8_t value;
    std::string_view text;
  };
  const Row rows[] = {
#define KEX_TRAP(Code, Kind, value, text) {internal::TrapCode::Code, TrapKind::Kind, value, text},
#include "platform/engine/traps.def"
  };
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* code = static_cast<std::uint8_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(code, MAP_FAILED);
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const std::uint8_t ud1[] = {0x0F, 0xB9, 0x40, rows[k].value};
    std::memcpy(code + 8 * k, ud1, sizeof ud1);
  }
  ASSERT_EQ(mprotect(code, page, PROT_READ | PROT_EXEC), 0);
  ASSERT_TRUE(internal::register_code(code, page, nullptr));
  std::set<std::uint8_t> values;
  std::set<std::string_view> texts;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const Row& row = rows[k];
    SCOPED_TRACE(row.text);
    EXPECT_TRUE(values.insert(row.value).second) << "value used twice";
    EXPECT_TRUE(texts.insert(row.text).second) << "text used twice";
    EXPECT_FALSE(row.text.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(row.code), row.value);
    EXPECT_EQ(trap_kind(row.code), row.kind);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), k) << "TrapKind follows the rows";
    EXPECT_EQ(internal::trap_code_text(row.code), row.text);
    EXPECT_EQ(internal::decode_trap_code(row.value), row.code);
    std::uint64_t values_slot[1] = {};
    std::uintptr_t stack_limit = 0;
    internal::GuestTrap trap;
    const auto entry = reinterpret_cast<internal::EntryTrampoline>(code + 8 * k);
    ASSERT_FALSE(internal::call_guest(entry, nullptr, nullptr, values_slot, &stack_limit, 1 << 20, trap));
    EXPECT_EQ(trap.code, row.code);
  }
  // A byte no row has is read as unreachable code.
  EXPECT_EQ(internal::decode_trap_code(0), std::nullopt);
  EXPECT_EQ(internal::decode_trap_code(0xFF), std::nullopt);
  internal::unregister_code(code);
  munmap(code, page);
}

// A trap whose frame pointer is garbage records the trapping frame and
// stops: the walk never follows a frame pointer out of the guest's stack.
TEST(Traps, ACorruptFramePointerEndsTheBacktrace) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* code = static_cast<std::uint8_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(code, MAP_FAILED);
  const std::uint64_t corrupt[] = {0, 1, 0x00007FFFFFFFF000u, 0xFFFF888000000000u,
                                   reinterpret_cast<std::uintptr_t>(&page)};
  for (std::size_t k = 0; k < std::size(corrupt); ++k) {
    std::uint8_t* at = code + 16 * k;
    at[0] = 0x48;  // movabs rbp, imm64
    at[1] = 0xBD;
    std::memcpy(at + 2, &corrupt[k], 8);
    const std::uint8_t ud1[] = {0x0F, 0xB9, 0x40, 1};
    std::memcpy(at + 10, ud1, 4);
  }
  ASSERT_EQ(mprotect(code, page, PROT_READ | PROT_EXEC), 0);
  ASSERT_TRUE(internal::register_code(code, page, nullptr));
  for (std::size_t k = 0; k < std::size(corrupt); ++k) {
    std::uint64_t values_slot[1] = {};
    std::uintptr_t stack_limit = 0;
    internal::GuestTrap trap;
    const auto entry = reinterpret_cast<internal::EntryTrampoline>(code + 16 * k);
    ASSERT_FALSE(internal::call_guest(entry, nullptr, nullptr, values_slot, &stack_limit, 1 << 20, trap));
    EXPECT_EQ(trap.code, internal::TrapCode::Unreachable);
    EXPECT_EQ(trap.frame_count, 1u) << std::hex << corrupt[k];
  }
  internal::unregister_code(code);
  munmap(code, page);
}

// An active data segment: at a constant offset, or at the imported global
// "env" "base" plus nothing (offset unset).
struct Segment {
  std::optional<std::int32_t> offset;
  testing::Bytes bytes;
};

// A module with one memory of the given limits, exported, and the export
// grow (i32) -> i32 doing memory.grow; its data segments in order. With
// `import_base` it imports the i32 global "env" "base".
testing::Bytes memory_module(Limits limits, const std::vector<Segment>& segments, bool import_base = false) {
  testing::Bytes m = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  section(m, 1, {1, 0x60, 1, 0x7F, 1, 0x7F});
  if (import_base) section(m, 2, {1, 3, 'e', 'n', 'v', 4, 'b', 'a', 's', 'e', 3, 0x7F, 0});
  section(m, 3, {1, 0});
  testing::Bytes memory = {1, static_cast<std::uint8_t>(limits.max ? 1 : 0)};
  leb(memory, limits.min);
  if (limits.max) leb(memory, *limits.max);
  section(m, 5, memory);
  section(m, 7, {2, 6, 'm', 'e', 'm', 'o', 'r', 'y', 2, 0, 4, 'g', 'r', 'o', 'w', 0, 0});
  section(m, 10, {1, 6, 0, 0x20, 0, 0x40, 0, 0x0B});
  testing::Bytes data;
  leb(data, segments.size());
  for (const Segment& s : segments) {
    data.push_back(0);
    if (s.offset) {
      data.push_back(0x41);
      testing::sleb(data, *s.offset);
    } else {
      data.insert(data.end(), {0x23, 0});
    }
    data.push_back(0x0B);
    leb(data, s.bytes.size());
    data.insert(data.end(), s.bytes.begin(), s.bytes.end());
  }
  if (!segments.empty()) section(m, 11, data);
  return m;
}

// Nothing allocates in guest frames or in the helpers they call: growth
// within and past the maximum, a host error, a host panic, and a commit the
// kernel refuses (here under a data limit), which traps with its reason
// instead of telling the guest its maximum is reached.
TEST(Engine, NothingAllocatesUnderGuestFrames) {
  Fixture f = Fixture::make(
      test_config(), read_fixture("basics.wasm"),
      [](Store&, std::span<const RawValue>, std::span<RawValue>) -> Result<void, std::string> {
        panic(std::string(100, 'p'));
      },
      [](Store&, std::span<const RawValue>, std::span<RawValue>) -> Result<void, std::string> {
        return Err(std::string(100, 'e'));
      });
  Engine& engine = f.engine;
  std::vector<RawValue> one(1), none;
  auto call = [&](const char* name, std::vector<RawValue> args, std::vector<RawValue>& results) {
    return f.instance.get_func(name)->call(f.store, args, results);
  };
  g_allocations_in_guest_frames = 0;
  ASSERT_TRUE(call("grow", {i32(1)}, one).has_value());
  EXPECT_EQ(one[0].i32(), 1);
  ASSERT_TRUE(call("grow", {i32(5)}, one).has_value());
  EXPECT_EQ(one[0].i32(), -1);
  auto failed = call("call_host_fail", {}, none);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, std::string(100, 'e'));
  auto panicked = call("call_host_add", {i32(1), i32(2)}, one);
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().message, std::string(kHostPanicText) + ": " + std::string(100, 'p'));
  if (kCountsAllocations) {
    EXPECT_EQ(g_allocations_in_guest_frames.load(), 0u);
  }

  Module growing = *engine.deserialize(*engine.precompile(memory_module({1, 4096}, {})));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store child_store(engine, nullptr);
    auto grower = (*Linker(engine).instantiate_pre(growing)).instantiate(child_store);
    if (!grower) _exit(10);
    Func grow = *grower->get_func("grow");
    const rlimit limit{testing::private_writable_bytes() + (16 << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(11);
    g_allocations_in_guest_frames = 0;
    std::vector<RawValue> pages(1);
    auto refused = grow.call(child_store, std::vector<RawValue>{i32(1024)}, pages);  // 64 MiB
    if (refused) _exit(12);
    if (refused.error().kind != TrapKind::MemoryCommitFailed) _exit(13);
    if (refused.error().message != "cannot commit linear memory: Cannot allocate memory") _exit(14);
    if (kCountsAllocations && g_allocations_in_guest_frames.load() != 0) _exit(15);
    // The memory is as it was, and growth within the limit still works.
    if (!grow.call(child_store, std::vector<RawValue>{i32(1)}, pages) || pages[0].i32() != 1) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A host function may call back into the guest; a trap there comes back to
// the host function, which can turn it into its own error.
TEST(Engine, HostFunctionsCallBackIntoTheGuest) {
  Engine engine = *Engine::create(test_config());
  Module module = *engine.deserialize(*engine.precompile(read_fixture("basics.wasm")));
  std::optional<Instance> instance;
  Linker linker(engine);
  using V = ValueType;
  ASSERT_TRUE(linker
                  .define_host("env", "host_add", FuncType{{V::I32, V::I32}, {V::I32}},
                               [&](Store& store, std::span<const RawValue> args,
                                   std::span<RawValue> results) -> Result<void, std::string> {
                                 auto inner = instance->get_func("div_s")->call(store, args, results);
                                 if (!inner) return Err("inner: " + inner.error().message);
                                 return {};
                               })
                  .has_value());
  ASSERT_TRUE(linker.define_host("env", "host_fail", FuncType{}, nullptr).has_value());
  Store store(engine, nullptr);
  instance = *(*linker.instantiate_pre(module)).instantiate(store);
  Func outer = *instance->get_func("call_host_add");
  std::vector<RawValue> results(1);
  ASSERT_TRUE(outer.call(store, std::vector<RawValue>{i32(42), i32(6)}, results).has_value());
  EXPECT_EQ(results[0].i32(), 7);
  auto r = outer.call(store, std::vector<RawValue>{i32(1), i32(0)}, results);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "inner: integer divide by zero");
  ASSERT_TRUE(outer.call(store, std::vector<RawValue>{i32(9), i32(3)}, results).has_value());
  EXPECT_EQ(results[0].i32(), 3);
}

TEST(Engine, MemoryGrowsUpToItsMaximum) {
  Fixture f = Fixture::make();
  Memory memory = *f.instance.get_memory("memory");
  EXPECT_EQ(memory.size_bytes(), 65536u);
  EXPECT_EQ((*f.call("grow", {i32(1)}))[0].i32(), 1);
  EXPECT_EQ((*f.call("grow", {i32(2)}))[0].i32(), -1);
  EXPECT_EQ((*f.call("grow", {i32(1)}))[0].i32(), 2);
  EXPECT_EQ((*f.call("size", {}))[0].i32(), 3);
  EXPECT_EQ(memory.size_bytes(), 3u * 65536);
  ASSERT_TRUE(f.call("store", {i32(3 * 65536 - 4), i32(0x12345678)}).has_value());
  EXPECT_EQ(memory.data()[3 * 65536 - 4], 0x78);
  EXPECT_FALSE(f.call("store", {i32(3 * 65536 - 3), i32(1)}).has_value());
}

TEST(Engine, GlobalsAreSharedWithTheHost) {
  Fixture f = Fixture::make();
  Global counter = *f.instance.get_global("counter");
  EXPECT_EQ(counter.get().i64(), 5);
  ASSERT_TRUE(f.call("bump", {}).has_value());
  EXPECT_EQ(counter.get().i64(), 6);
  ASSERT_TRUE(counter.set(i64(100)).has_value());
  ASSERT_TRUE(f.call("bump", {}).has_value());
  EXPECT_EQ(counter.get().i64(), 101);
}

// Unbounded recursion traps under a small configured maximum on a thread
// with an ordinary stack, and the process and the instance go on.
TEST(Engine, UnboundedRecursionExhaustsTheConfiguredStack) {
  Fixture f = Fixture::make();
  std::thread worker([&] {
    for (int round = 0; round < 3; ++round) {
      auto r = f.call("recurse", {i64(0)});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, TrapKind::StackExhausted);
      EXPECT_EQ(r.error().message, "call stack exhausted");
      // The innermost frames, all of `recurse` (function 17).
      EXPECT_EQ(functions_of(r.error()), std::vector<std::uint32_t>(64, 17));
    }
    EXPECT_EQ((*f.call("add", {i32(1), i32(2)}))[0].i32(), 3);
  });
  worker.join();
}

// With jitdump profiling, loading a module writes a code-load record per
// function into jit-PID.dump under $JITDUMPDIR.
TEST(Engine, JitDumpRecordsLoadedFunctions) {
  char dir[] = "/tmp/engine_jitdump_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("JITDUMPDIR", dir, 1);
    Config config = test_config();
    config.profiling = ProfilingStrategy::JitDump;
    auto engine = Engine::create(config);
    if (!engine) _exit(1);
    auto module = engine->deserialize(*engine->precompile(read_fixture("basics.wasm")));
    _exit(module ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string path = std::string(dir) + "/jit-" + std::to_string(child) + ".dump";
  std::ifstream in(path, std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), {});
  unlink(path.c_str());
  rmdir(dir);
  ASSERT_GE(dump.size(), 40u);
  std::uint32_t magic = 0;
  std::memcpy(&magic, dump.data(), 4);
  EXPECT_EQ(magic, 0x4A695444u);
  EXPECT_NE(dump.find("wasm-function[2]"), std::string::npos);   // add
  EXPECT_NE(dump.find("wasm-function[17]"), std::string::npos);  // recurse
  EXPECT_NE(dump.find("wasm-function[22]"), std::string::npos);  // demote: indices count the imports
}

// One module, shared; a store per thread; traps on one thread never reach
// another.
TEST(Engine, ThreadsRunTheirOwnStoresConcurrently) {
  Engine engine = *Engine::create(test_config());
  const Module module = *engine.deserialize(*engine.precompile(read_fixture("basics.wasm")));
  Linker linker(engine);
  using V = ValueType;
  ASSERT_TRUE(linker
                  .define_host("env", "host_add", FuncType{{V::I32, V::I32}, {V::I32}},
                               [](Store&, std::span<const RawValue> args,
                                  std::span<RawValue> results) -> Result<void, std::string> {
                                 results[0] = RawValue::from_i32(args[0].i32() + args[1].i32());
                                 return {};
                               })
                  .has_value());
  ASSERT_TRUE(linker.define_host("env", "host_fail", FuncType{}, nullptr).has_value());
  const InstancePre pre = *linker.instantiate_pre(module);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Store store(engine, nullptr);
      Instance instance = *pre.instantiate(store);
      std::vector<RawValue> results(1);
      for (int round = 0; round < 200; ++round) {
        const bool added = instance.get_func("call_host_add")
                               ->call(store, std::vector<RawValue>{i32(t), i32(round)}, results)
                               .has_value();
        if (!added || results[0].i32() != t + round) ++failures[t];
        auto trap = instance.get_func("load")->call(store, std::vector<RawValue>{i32(-4)}, results);
        if (trap || trap.error().kind != TrapKind::MemoryOutOfBounds) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A limit larger than the thread's stack is capped by the stack itself.
TEST(Engine, StackLimitNeverExceedsTheThreadStack) {
  Config config = test_config();
  config.max_native_stack = std::uint64_t{1} << 40;
  Fixture f = Fixture::make(config);
  auto r = f.call("recurse", {i64(0)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrapKind::StackExhausted);
}

// A function beyond the size the optimisers are given (here by its count of
// locals) takes the fast path and computes the same.
TEST(Engine, HugeFunctionsCompileOnTheFastPath) {
  constexpr std::uint32_t kLocals = 5000;
  std::vector<std::uint8_t> body = {1};
  leb(body, kLocals);
  body.push_back(0x7F);
  // local[i] = i for every i, then the sum of locals 0, 1000, ..., 4000
  for (std::uint32_t i = 0; i < kLocals; ++i) {
    body.push_back(0x41);
    leb(body, i);
    body.push_back(0x21);
    leb(body, i);
  }
  body.insert(body.end(), {0x41, 0});
  for (std::uint32_t i = 0; i < kLocals; i += 1000) {
    body.push_back(0x20);
    leb(body, i);
    body.push_back(0x6A);
  }
  body.push_back(0x0B);
  std::vector<std::uint8_t> wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0, 1, 5,   1, 0x60, 0, 1,
                                    0x7F, 3,    2,    1,    0, 7, 5, 1, 1, 'f', 0, 0,    10};
  std::vector<std::uint8_t> code = {1};
  leb(code, static_cast<std::uint32_t>(body.size()));
  code.insert(code.end(), body.begin(), body.end());
  leb(wasm, static_cast<std::uint32_t>(code.size()));
  wasm.insert(wasm.end(), code.begin(), code.end());

  Engine engine = *Engine::create(test_config());
  auto artifact = engine.precompile(wasm);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
  Module module = *engine.deserialize(*artifact);
  Store store(engine, nullptr);
  Instance instance = *(*Linker(engine).instantiate_pre(module)).instantiate(store);
  std::vector<RawValue> results(1);
  ASSERT_TRUE(instance.get_func("f")->call(store, {}, results).has_value());
  EXPECT_EQ(results[0].i32(), 0 + 1000 + 2000 + 3000 + 4000);
}

// Several results leave a function in the registers of the native return
// convention; a signalling NaN among them keeps its bits (the x87 stack,
// which the convention offers for a third and fourth float, would quiet it),
// whether the host calls the function or another guest function does.
TEST(Engine, SignallingNaNsKeepTheirBitsAmongSeveralResults) {
  using testing::Bytes;
  auto f32_const = [](Bytes& body, std::uint32_t bits) {
    body.push_back(0x43);
    for (int k = 0; k < 4; ++k) body.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  };
  auto f64_const = [](Bytes& body, std::uint64_t bits) {
    body.push_back(0x44);
    for (int k = 0; k < 8; ++k) body.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  };
  // Type 0: () -> (f32 f32 f32); type 1: () -> (f32 f64 i64 i64 f32 f64).
  const Bytes types = {2, 0x60, 0, 3, 0x7D, 0x7D, 0x7D, 0x60, 0, 6, 0x7D, 0x7C, 0x7E, 0x7E, 0x7D, 0x7C};
  Bytes three, mixed;
  f32_const(three, 0xFF800001);
  f32_const(three, 0x7F800002);
  f32_const(three, 0xFF992B56);
  f32_const(mixed, 0x7FA00000);
  f64_const(mixed, 0x3FF0000000000000);
  mixed.insert(mixed.end(), {0x42, 1, 0x42, 2});
  f32_const(mixed, 0xFF992B56);
  f64_const(mixed, 0xFFF0000000000001);
  Bytes via_call = {0x10, 0};
  Bytes code = {3};
  for (const Bytes* body : {&three, &via_call, &mixed}) {
    testing::leb(code, body->size() + 2);
    code.push_back(0);  // no locals
    code.insert(code.end(), body->begin(), body->end());
    code.push_back(0x0B);
  }
  Bytes wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  testing::section(wasm, 1, types);
  testing::section(wasm, 3, {3, 0, 0, 1});
  testing::section(wasm, 7, {3,   5,   't', 'h', 'r', 'e', 'e', 0,   0,   8,   'v', 'i', 'a', '_',
                             'c', 'a', 'l', 'l', 0,   1,   5,   'm', 'i', 'x', 'e', 'd', 0,   2});
  testing::section(wasm, 10, code);

  const std::vector<std::uint64_t> three_bits = {0xFF800001, 0x7F800002, 0xFF992B56};
  const std::vector<std::uint64_t> mixed_bits = {0x7FA00000, 0x3FF0000000000000, 1,
                                                 2,          0xFF992B56,         0xFFF0000000000001};
  // The optimising tier too, which the tier rule would not pick here.
  for (const auto& [level, optimized] : {std::pair{OptLevel::None, false}, std::pair{OptLevel::Speed, false},
                                         std::pair{OptLevel::Speed, true}}) {
    for (bool canonicalise : {false, true}) {
      Config config = test_config();
      config.opt_level = level;
      config.nan_canonicalization = canonicalise;
      config.features.multi_value = true;
      Fixture f =
          Fixture::build(config, wasm, optimized ? std::optional(internal::Tier::Optimized) : std::nullopt);
      for (const auto& [name, expected] : {std::pair{"three", three_bits}, std::pair{"via_call", three_bits},
                                           std::pair{"mixed", mixed_bits}}) {
        auto called = f.call(name, {});
        ASSERT_TRUE(called.has_value()) << name;
        const std::vector<RawValue>& results = *called;
        ASSERT_EQ(results.size(), expected.size()) << name;
        for (std::size_t k = 0; k < expected.size(); ++k)
          EXPECT_EQ(results[k].bits, expected[k])
              << name << " result " << k << ", canonicalising " << canonicalise;
      }
    }
  }
}

// A select evaluates both operands: a load out of bounds traps even when
// the select picks the other one (an optimiser may turn the select into a
// branch around the load).
TEST(Engine, LoadsUnderASelectTrapWhicheverOperandIsPicked) {
  using testing::Bytes;
  Bytes wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  testing::section(wasm, 1, {1, 0x60, 2, 0x7F, 0x7F, 1, 0x7F});
  testing::section(wasm, 3, {2, 0, 0});
  testing::section(wasm, 5, {1, 0, 1});
  testing::section(wasm, 7, {2, 5, 'f', 'i', 'r', 's', 't', 0, 0, 6, 's', 'e', 'c', 'o', 'n', 'd', 0, 1});
  // (select (i32.load (local.get 1)) (i32.const 1) (local.get 0)), and with
  // the load as the second operand.
  testing::section(wasm, 10, {2,  12, 0,    0x20, 1,    0x28, 2,    0, 0x41, 1,    0x20, 0,    0x1B, 0x0B,
                              12, 0,  0x41, 1,    0x20, 1,    0x28, 2, 0,    0x20, 0,    0x1B, 0x0B});
  // The optimising tier too, which the tier rule would not pick here.
  for (const auto& [level, optimized] : {std::pair{OptLevel::None, false}, std::pair{OptLevel::Speed, false},
                                         std::pair{OptLevel::Speed, true}}) {
    Config config = test_config();
    config.opt_level = level;
    Fixture f =
        Fixture::build(config, wasm, optimized ? std::optional(internal::Tier::Optimized) : std::nullopt);
    for (const auto& [name, picks_other] : {std::pair{"first", 0}, std::pair{"second", 1}}) {
      auto called = f.call(name, {i32(picks_other), i32(70000)});
      ASSERT_FALSE(called.has_value()) << name << " returned " << (*called)[0].i32();
      EXPECT_EQ(called.error().kind, TrapKind::MemoryOutOfBounds) << name;
    }
  }
}

// Locals as SSA values across many joins: a block left by a branch after
// each of a thousand writes needs, at its end, every local written so far on
// every edge, quadratic in the writes; past the join budget the optimising
// tier keeps such a function's locals in memory. Both the early exit and the
// full run must see the right values.
TEST(Engine, LocalsKeepTheirValuesAcrossManyJoins) {
  using kex::engine::testing::leb;
  auto constant = [](std::vector<std::uint8_t>& out, std::int32_t v) {
    out.push_back(0x41);
    kex::engine::testing::sleb(out, v);
  };
  constexpr std::uint32_t kLocals = 1000;
  std::vector<std::uint8_t> body = {1};
  leb(body, kLocals);
  body.push_back(0x7F);
  // block: local[i+1] = param + i, then leave when param == 1000 + i
  body.insert(body.end(), {0x02, 0x40});
  for (std::uint32_t i = 0; i < kLocals; ++i) {
    body.insert(body.end(), {0x20, 0});
    constant(body, static_cast<std::int32_t>(i));
    body.push_back(0x6A);
    body.push_back(0x21);
    leb(body, i + 1);
    body.insert(body.end(), {0x20, 0});
    constant(body, static_cast<std::int32_t>(1000 + i));
    body.insert(body.end(), {0x46, 0x0D, 0});
  }
  body.push_back(0x0B);
  // the sum of locals 1, 101, 201, ...
  constant(body, 0);
  for (std::uint32_t i = 1; i <= kLocals; i += 100) {
    body.push_back(0x20);
    leb(body, i);
    body.push_back(0x6A);
  }
  body.push_back(0x0B);
  std::vector<std::uint8_t> wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  kex::engine::testing::section(wasm, 1, {1, 0x60, 1, 0x7F, 1, 0x7F});
  kex::engine::testing::section(wasm, 3, {1, 0});
  kex::engine::testing::section(wasm, 7, {1, 1, 'f', 0, 0});
  std::vector<std::uint8_t> code = {1};
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  kex::engine::testing::section(wasm, 10, code);

  for (const internal::Tier tier : {internal::Tier::Baseline, internal::Tier::Optimized}) {
    Fixture f = Fixture::build(test_config(), wasm, tier);
    auto sum = [&](std::int32_t param) {
      auto called = f.call("f", {i32(param)});
      EXPECT_TRUE(called.has_value());
      return called ? (*called)[0].i32() : 0;
    };
    std::int32_t all = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kLocals); i += 100) all += 7 + i;
    EXPECT_EQ(sum(7), all);
    // Leaves after writing locals 1..351 (param 1350 == 1000 + 350).
    std::int32_t early = 0;
    for (std::int32_t i = 0; i <= 350; i += 100) early += 1350 + i;
    EXPECT_EQ(sum(1350), early);
  }
}

// A chain of calls through more functions than one compiled chunk holds,
// every third one with a loop (so the tier rule alternates the tiers):
// calls cross chunks and tiers both ways.
TEST(Engine, CallsCrossChunksAndTiers) {
  namespace t = kex::engine::testing;
  constexpr std::uint32_t kFunctions = 700;
  std::vector<std::uint8_t> wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  t::section(wasm, 1, {1, 0x60, 1, 0x7F, 1, 0x7F});
  std::vector<std::uint8_t> functions;
  t::leb(functions, kFunctions);
  functions.insert(functions.end(), kFunctions, 0);
  t::section(wasm, 3, functions);
  t::section(wasm, 7, {1, 1, 'f', 0, 0});
  std::vector<std::uint8_t> code;
  t::leb(code, kFunctions);
  for (std::uint32_t i = 0; i < kFunctions; ++i) {
    std::vector<std::uint8_t> body = {0};
    if (i % 3 == 0) body.insert(body.end(), {0x03, 0x40, 0x0B});  // loop end
    body.insert(body.end(), {0x20, 0});
    if (i + 1 < kFunctions) {
      body.push_back(0x10);  // call i + 1, then add 1
      t::leb(body, i + 1);
      body.insert(body.end(), {0x41, 1, 0x6A});
    }
    body.push_back(0x0B);
    t::leb(code, body.size());
    code.insert(code.end(), body.begin(), body.end());
  }
  t::section(wasm, 10, code);

  for (const std::optional<internal::Tier> tier :
       {std::optional<internal::Tier>(), std::optional(internal::Tier::Optimized)}) {
    Fixture f = Fixture::build(test_config(), wasm, tier);
    auto called = f.call("f", {i32(5)});
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ((*called)[0].i32(), 5 + static_cast<std::int32_t>(kFunctions) - 1);
  }
}

TEST(Engine, LinkerRefusesMissingAndMistypedImports) {
  Engine engine = *Engine::create(test_config());
  Module module = *engine.deserialize(*engine.precompile(read_fixture("basics.wasm")));
  Linker empty(engine);
  auto missing = empty.instantiate_pre(module);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("env::host_add"), std::string::npos);

  Linker mistyped(engine);
  ASSERT_TRUE(mistyped.define_host("env", "host_add", FuncType{{ValueType::I64}, {}}, nullptr).has_value());
  auto wrong = mistyped.instantiate_pre(module);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().display().find("incompatible import type"), std::string::npos);
  EXPECT_FALSE(mistyped.define_host("env", "host_add", FuncType{}, nullptr).has_value());
}

// --- artifacts -------------------------------------------------------------

TEST(Artifact, RefusesCorruptionWithoutCrashing) {
  Engine engine = *Engine::create(test_config());
  const std::vector<std::uint8_t> artifact = *engine.precompile(read_fixture("basics.wasm"));
  ASSERT_TRUE(engine.deserialize(artifact).has_value());
  ASSERT_FALSE(engine.deserialize(std::span<const std::uint8_t>()).has_value()) << "no bytes at all";
  for (std::size_t length = 0; length < artifact.size(); ++length) {
    auto r = engine.deserialize(std::span(artifact).first(length));
    ASSERT_FALSE(r.has_value()) << "truncated to " << length;
  }
  for (std::size_t i = 0; i < artifact.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      std::vector<std::uint8_t> flipped = artifact;
      flipped[i] ^= bit;
      ASSERT_FALSE(engine.deserialize(flipped).has_value()) << "byte " << i << " flipped";
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> noise(random() % 512);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    if (noise.size() >= 8 && round % 2 == 0) std::memcpy(noise.data(), "EMBERART", 8);
    ASSERT_FALSE(engine.deserialize(noise).has_value());
  }
}

// The same module and configuration give the same bytes, in any engine.
TEST(Artifact, CompilationIsDeterministic) {
  const auto wasm = read_fixture("basics.wasm");
  const auto first = *Engine::create(test_config())->precompile(wasm);
  const auto second = *Engine::create(test_config())->precompile(wasm);
  EXPECT_EQ(first, second);
}

TEST(Artifact, RefusesAnotherConfiguration) {
  Config other = test_config();
  other.nan_canonicalization = false;
  const std::vector<std::uint8_t> artifact = *Engine::create(other)->precompile(read_fixture("basics.wasm"));
  auto r = Engine::create(test_config())->deserialize(artifact);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("different configuration"), std::string::npos) << r.error().display();
  auto recorded = artifact_config(artifact);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_FALSE(recorded->nan_canonicalization);
  EXPECT_TRUE(Engine::create(*recorded)->deserialize(artifact).has_value());
}

using testing::read_through_file;

// The linear memory an instance of `wasm` starts with, with the global
// "env" "base" at `base`; and whether part of it is mapped from an
// artifact's memory file.
struct InitialMemory {
  std::vector<std::uint8_t> bytes;
  bool mapped_from_artifact = false;
};

bool maps_artifact_within(const std::uint8_t* begin, const std::uint8_t* end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("ember-artifact") == std::string::npos) continue;
    const auto start = reinterpret_cast<const std::uint8_t*>(std::stoull(line, nullptr, 16));
    if (start >= begin && start < end) return true;
  }
  return false;
}

InitialMemory initial_memory(const Config& config, const ArtifactFile& artifact, std::int32_t base) {
  Engine engine = *Engine::create(config);
  auto module = engine.deserialize(artifact);
  if (!module) panic(module.error().display());
  Store store(engine, nullptr);
  Linker linker(engine);
  Global global = store.create_global(GlobalType{ValueType::I32, false}, i32(base));
  if (!linker.define("env", "base", Extern::of(global))) panic("define");
  auto instance = (*linker.instantiate_pre(*module)).instantiate(store);
  if (!instance) panic(instance.error().display());
  Memory memory = *instance->get_memory("memory");
  InitialMemory out{{memory.data(), memory.data() + memory.size_bytes()}, false};
  out.mapped_from_artifact = maps_artifact_within(memory.data(), memory.data() + memory.size_bytes());
  // The mapping is private: a write stays in this instance.
  std::memset(memory.data(), 0xEE, memory.size_bytes());
  return out;
}

// Instances whose memory is mapped copy-on-write from the artifact's memory
// file and instances that copy it hold the bytes of the segments applied in
// order: many overlapping segments, a large one, one past the image's end,
// one after it overlapping the image, one at an imported global's offset,
// and empty ones outside the image.
TEST(Artifact, CopyOnWriteAndCopiedMemoryHoldTheSegmentsBytes) {
  constexpr std::uint32_t kPages = 160;
  std::mt19937 random(11);
  std::vector<Segment> segments;
  auto bytes_of = [&](std::size_t n) {
    testing::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random() | 1);
    return b;
  };
  segments.push_back({0, {}});  // empty, below the image
  for (int k = 0; k < 300; ++k)
    segments.push_back({static_cast<std::int32_t>(65536 + random() % 65536), bytes_of(1 + random() % 300)});
  segments.push_back({kPages * 65536, {}});  // empty, at the memory's end
  segments.push_back({1 << 20, bytes_of(1 << 20)});
  segments.push_back({8 << 20, bytes_of(5000)});      // past a 4 MiB image
  segments.push_back({65536 + 100, bytes_of(3000)});  // over the image, after the one past it
  segments.push_back({std::nullopt, bytes_of(700)});  // at "base"
  segments.push_back({(1 << 20) + 10, bytes_of(10)});
  const std::int32_t base = (1 << 20) + 4000;

  std::vector<std::uint8_t> expected(std::size_t{kPages} * 65536, 0);
  for (const Segment& s : segments)
    if (!s.bytes.empty())
      std::memcpy(expected.data() + s.offset.value_or(base), s.bytes.data(), s.bytes.size());

  Config config = test_config();
  config.dense_image_size = 4 << 20;
  const auto bytes = *Engine::create(config)->precompile(memory_module({kPages, kPages}, segments, true));
  auto loaded = internal::read_artifact(config, bytes, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->image_region.size, (2u << 20) - 65536) << "the image spans the leading segments";
  EXPECT_EQ(loaded->module.data.size(), 4u) << "the rest are copied";

  const ArtifactFile file = read_through_file(bytes);
  ASSERT_TRUE(file.is_mappable());
  for (bool copy_on_write : {true, false}) {
    SCOPED_TRACE(copy_on_write);
    config.copy_on_write = copy_on_write;
    const InitialMemory first = initial_memory(config, file, base);
    EXPECT_EQ(first.mapped_from_artifact, copy_on_write);
    EXPECT_TRUE(first.bytes == expected);
    EXPECT_TRUE(initial_memory(config, file, base).bytes == expected) << "a second instance starts afresh";
  }
  config.copy_on_write = true;
  const InitialMemory from_bytes = initial_memory(config, ArtifactFile::copy(bytes), base);
  EXPECT_FALSE(from_bytes.mapped_from_artifact);
  EXPECT_TRUE(from_bytes.bytes == expected);
}

// The writer measures the artifact before writing it into one buffer: a
// part that the two passes saw differently would leave the buffer larger
// than the artifact, or make it grow. Modules with code and names, with many
// segments and custom sections (one "name" section, one other), with
// segments that the image leaves to the metadata, and with no data.
TEST(Artifact, IsWrittenIntoOneBufferOfItsSize) {
  testing::Bytes names = {4, 'n', 'a', 'm', 'e', 1, 7, 1, 0, 4, 'g', 'r', 'o', 'w'};
  testing::Bytes other = {5, 'o', 't', 'h', 'e', 'r'};
  other.resize(other.size() + 70000, 0xAB);
  std::vector<Segment> many;
  for (int k = 0; k < 2000; ++k)
    many.push_back({65536 + 97 * k, testing::Bytes(static_cast<std::size_t>(k % 200), 0x11)});
  const std::vector<Segment> left_to_metadata = {
      {65536, testing::Bytes(300, 0x22)}, {std::nullopt, testing::Bytes(200, 0x33)}, {9 << 16, {1, 2, 3}}};
  auto with_custom_sections = [&](testing::Bytes m) {
    testing::section(m, 0, other);
    testing::section(m, 0, names);
    return m;
  };
  struct Case {
    const char* name;
    testing::Bytes wasm;
    std::size_t names_size;
  };
  const Case cases[] = {
      {"basics", read_fixture("basics.wasm"), 0},
      {"many segments", with_custom_sections(memory_module({16, 16}, many)), names.size() - 5},
      {"segments left to the metadata", with_custom_sections(memory_module({16, 16}, left_to_metadata, true)),
       names.size() - 5},
      {"no data", memory_module({1, 1}, {}), 0},
  };
  const Config config = test_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto artifact = Engine::create(config)->precompile(c.wasm);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    EXPECT_EQ(artifact->capacity(), artifact->size());
    auto loaded = internal::read_artifact(config, *artifact, false);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->names.size(), c.names_size);
  }
}

// Refuses, with EPERM, every new shared mapping that is not writable: what
// kernels before 6.7 do for any shared mapping of a write-sealed memory file.
bool refuse_read_only_shared_mappings() {
  constexpr std::uint32_t kMapType = 0x0F;
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mmap, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[3])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kMapType),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MAP_SHARED, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_WRITE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Kernels before 6.7 (Debian 12's among them) refuse a shared mapping of a
// write-sealed memory file even when it is read-only: reading an artifact,
// loading it and initialising memory from its image must not need one.
TEST(Artifact, ReadsWhereSealedFilesHaveNoSharedMappings) {
  const std::vector<Segment> segments = {{65536, testing::Bytes(5000, 0x5A)}};
  const auto bytes = *Engine::create(test_config())->precompile(memory_module({2, 2}, segments));
  char path[] = "/tmp/engine_artifact_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!refuse_read_only_shared_mappings()) _exit(10);
    auto file = ArtifactFile::read(fd);
    if (!file) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(file.error().step.size()), file.error().step.data(),
                   std::strerror(file.error().os_error));
      _exit(11);
    }
    if (!file->is_mappable() || file->bytes().size() != bytes.size() ||
        std::memcmp(file->bytes().data(), bytes.data(), bytes.size()) != 0)
      _exit(12);
    Engine engine = *Engine::create(test_config());
    auto module = engine.deserialize(*file);
    if (!module) _exit(13);
    Store store(engine, nullptr);
    auto instance = (*Linker(engine).instantiate_pre(*module)).instantiate(store);
    if (!instance) _exit(14);
    const Memory memory = *instance->get_memory("memory");
    if (!maps_artifact_within(memory.data(), memory.data() + memory.size_bytes())) _exit(15);
    _exit(memory.data()[65536 + 4999] == 0x5A && memory.data()[65536 + 5000] == 0 ? 0 : 16);
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}

// The process's mapped and resident bytes.
std::pair<std::uint64_t, std::uint64_t> memory_use() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return {size * page, resident * page};
}

// Instance after instance of a module with a large data image, each
// writing to its memory: the process holds no more mappings and no more
// memory after a thousand than after ten.
TEST(Artifact, AThousandInstancesLeaveNothingBehind) {
  Config config = test_config();
  const std::vector<Segment> segments = {{65536, testing::Bytes(4 << 20, 0x5A)}};
  const auto bytes = *Engine::create(config)->precompile(memory_module({128, 256}, segments));
  const ArtifactFile file = read_through_file(bytes);
  Engine engine = *Engine::create(config);
  const InstancePre pre = *Linker(engine).instantiate_pre(*engine.deserialize(file));
  std::size_t maps_after_ten = 0;
  std::pair<std::uint64_t, std::uint64_t> use_after_ten;
  for (int k = 1; k <= 1000; ++k) {
    {
      Store store(engine, nullptr);
      Instance instance = *pre.instantiate(store);
      Memory memory = *instance.get_memory("memory");
      ASSERT_EQ(memory.data()[65536 + 4096 * (k % 1000)], 0x5A);
      memory.data()[65536 + 4096 * (k % 1000)] = 1;  // a private copy of an image page
      memory.data()[100 * 65536 + k] = 1;            // a page past the image
    }
    if (k == 10) {
      maps_after_ten = mapping_count();
      use_after_ten = memory_use();
    }
  }
  EXPECT_EQ(mapping_count(), maps_after_ten);
  const auto [mapped, resident] = memory_use();
  EXPECT_LT(mapped, use_after_ten.first + (1 << 20));
  // The sanitizer keeps freed host memory in quarantine, resident on purpose.
  if (!ENGINE_TEST_UNDER_ASAN) {
    EXPECT_LT(resident, use_after_ten.second + (1 << 20));
  }
}

// Through a file as through bytes: a changed byte, a cut, or another
// configuration is refused before any code is mapped.
TEST(Artifact, ARefusedFileStaysRefused) {
  Engine engine = *Engine::create(test_config());
  const std::vector<std::uint8_t> artifact = *engine.precompile(basics_with_names(false));
  ASSERT_TRUE(engine.deserialize(read_through_file(artifact)).has_value());
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> changed = artifact;
    changed[random() % changed.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    auto r = engine.deserialize(read_through_file(changed));
    ASSERT_FALSE(r.has_value()) << round;
  }
  auto cut = engine.deserialize(read_through_file(std::span(artifact).first(artifact.size() - 1)));
  ASSERT_FALSE(cut.has_value());
  std::vector<std::uint8_t> extended = artifact;
  extended.push_back(0);
  ASSERT_FALSE(engine.deserialize(read_through_file(extended)).has_value());
  Config other = test_config();
  other.nan_canonicalization = false;
  auto elsewhere = Engine::create(other)->deserialize(read_through_file(artifact));
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().display().find("different configuration"), std::string::npos);
}

// The artifact's checksum made to match its bytes again, as a faulty writer
// would leave it.
void reseal(std::vector<std::uint8_t>& artifact) { internal::store_artifact_checksum(artifact); }

// Behind a matching checksum, every region must still lie where the format
// puts it, inside the artifact, and the data image inside the memory it is
// mapped over: a region taken on trust would map bytes over whatever lies
// beyond the memory.
TEST(Artifact, RegionsAreCheckedBehindAMatchingChecksum) {
  Engine engine = *Engine::create(test_config());
  const std::vector<Segment> segments = {{65536, testing::Bytes(5000, 0x5A)}};
  const std::vector<std::uint8_t> artifact = *engine.precompile(memory_module({4, 4}, segments));
  const auto loaded = *internal::read_artifact(test_config(), artifact, false);
  ASSERT_EQ(loaded.image_address, 65536u);
  ASSERT_EQ(loaded.image_region.size, 8192u);
  // The five numbers that end the body: code position and size, image
  // address, position and size.
  const std::uint64_t fields[5] = {loaded.code_region.position, loaded.code_region.size, loaded.image_address,
                                   loaded.image_region.position, loaded.image_region.size};
  const auto at = std::search(artifact.begin(), artifact.end(), reinterpret_cast<const std::uint8_t*>(fields),
                              reinterpret_cast<const std::uint8_t*>(fields) + sizeof fields);
  ASSERT_NE(at, artifact.end());
  const std::size_t regions = static_cast<std::size_t>(at - artifact.begin());
  struct Case {
    const char* what;
    // Which of the five numbers is set to `value`; or 5: the last function
    // tier, 6: a byte appended, 7: no image (size 0, the artifact cut).
    std::size_t field;
    std::uint64_t value;
    const char* error;
  };
  const std::uint64_t memory_end = 4 * 65536;
  const Case cases[] = {
      {"code a page later", 0, fields[0] + 4096, "code lies outside the artifact"},
      {"code longer than the artifact", 1, artifact.size(), "code lies outside the artifact"},
      {"code over the image", 1, fields[1] + 4096, "data image lies outside the artifact"},
      {"image past the memory's end", 2, memory_end - 4096, "does not fit the module's memory"},
      {"image off its page", 2, fields[2] + 8, "does not fit the module's memory"},
      {"image at an address past 4 GiB", 2, std::uint64_t{1} << 32, "does not fit the module's memory"},
      {"image a page later", 3, fields[3] + 4096, "data image lies outside the artifact"},
      {"image larger than the artifact", 4, fields[4] + 4096, "data image lies outside the artifact"},
      {"no image, but its address", 7, 0, "malformed"},
      {"an unknown tier", 5, 7, "unknown function tier"},
      {"a byte after the image", 6, 0, "trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> changed = artifact;
    if (c.field < 5) {
      for (std::size_t k = 0; k < 8; ++k)
        changed[regions + 8 * c.field + k] = static_cast<std::uint8_t>(c.value >> (8 * k));
    } else if (c.field == 5) {
      changed[regions - 1] = static_cast<std::uint8_t>(c.value);
    } else if (c.field == 6) {
      changed.push_back(0);
    } else {
      std::fill_n(changed.begin() + static_cast<std::ptrdiff_t>(regions + 8 * 4), 8, 0);
      changed.resize(fields[0] + fields[1]);
    }
    reseal(changed);
    auto r = engine.deserialize(read_through_file(changed));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
  }
}

bool altered(bool v) { return !v; }
OptLevel altered(OptLevel v) { return v == OptLevel::None ? OptLevel::Speed : OptLevel::None; }
ProfilingStrategy altered(ProfilingStrategy v) {
  return v == ProfilingStrategy::None ? ProfilingStrategy::JitDump : ProfilingStrategy::None;
}
std::uint64_t altered(std::uint64_t v) { return v + 12345; }

// Every row of config.def: the artifact records the setting (artifact_config
// gives it back), and the fingerprint changes with it exactly when the row
// says Fingerprinted.
TEST(Artifact, EverySettingIsRecordedAndFingerprintedAsItsRowSays) {
  const std::vector<std::uint8_t> empty_wasm = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0};
  const internal::Module empty = *internal::read_module(empty_wasm, Features{});
  const std::uint64_t base = internal::config_fingerprint(Config{});
#define KEX_CONFIG_MEMBER_Config(name) name
#define KEX_CONFIG_MEMBER_Features(name) features.name
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding)                                               \
  {                                                                                                         \
    SCOPED_TRACE(#Group "." #name);                                                                         \
    Config config;                                                                                          \
    config.KEX_CONFIG_MEMBER_##Group(name) = altered(config.KEX_CONFIG_MEMBER_##Group(name));               \
    EXPECT_EQ(internal::config_fingerprint(config) != base, std::string_view(#Binding) == "Fingerprinted"); \
    auto recorded = artifact_config(internal::write_artifact(config, empty_wasm, empty, {}));               \
    ASSERT_TRUE(recorded.has_value()) << recorded.error().display();                                        \
    EXPECT_TRUE(recorded->KEX_CONFIG_MEMBER_##Group(name) == config.KEX_CONFIG_MEMBER_##Group(name));       \
  }
#include "platform/engine/config.def"
#undef KEX_CONFIG_MEMBER_Config
#undef KEX_CONFIG_MEMBER_Features
}

int run_in_child(const std::vector<std::uint8_t>& artifact);

// Kills the process on any call that opens a file, a socket or a program:
// what loading and running an artifact must never need.
bool forbid_files_and_sockets() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The artifact is compiled in one process and run in another that has
// chrooted into an empty directory and may open no file or socket: loading
// needs no file, no code generator.
TEST(Artifact, RunsInAnotherProcessInsideAnEmptyRoot) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t compiler = fork();
  ASSERT_GE(compiler, 0);
  if (compiler == 0) {
    close(pipe_fds[0]);
    auto artifact = Engine::create(test_config())->precompile(read_fixture("basics.wasm"));
    if (!artifact) _exit(3);
    std::size_t done = 0;
    while (done < artifact->size()) {
      const ssize_t n = write(pipe_fds[1], artifact->data() + done, artifact->size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::vector<std::uint8_t> artifact;
  std::uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    artifact.insert(artifact.end(), buffer, buffer + n);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(compiler, &status, 0), compiler);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char root[] = "/tmp/engine_empty_root_XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    if (chroot(root) != 0 || chdir("/") != 0) _exit(10);  // not permitted here: reported below
    if (!forbid_files_and_sockets()) _exit(17);
    // Guest code runs on a thread of its own, as in the execution worker; the
    // main thread's stack bounds would need /proc, absent here.
    int code = 16;
    std::thread([&] { code = run_in_child(artifact); }).join();
    _exit(code);
  }
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  rmdir(root);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "chroot is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int run_in_child(const std::vector<std::uint8_t>& artifact) {
  {
    auto engine = Engine::create(test_config());
    auto module = engine->deserialize(artifact);
    if (!module) return 11;
    Linker linker(*engine);
    (void)linker.define_host("env", "host_add", FuncType{{ValueType::I32, ValueType::I32}, {ValueType::I32}},
                             nullptr);
    (void)linker.define_host("env", "host_fail", FuncType{}, nullptr);
    Store store(*engine, nullptr);
    auto instance = (*linker.instantiate_pre(*module)).instantiate(store);
    if (!instance) return 12;
    std::vector<RawValue> results(1);
    if (!instance->get_func("add")->call(store, std::vector<RawValue>{i32(40), i32(2)}, results)) return 13;
    const std::int32_t sum = results[0].i32();
    if (instance->get_func("load")->call(store, std::vector<RawValue>{i32(-1)}, results)) return 14;
    return sum == 42 ? 0 : 15;
  }
}

// The handlers act only inside guest calls: a fault in host code stays a crash.
TEST(Engine, FaultsOutsideGuestCodeStayCrashes) {
  Fixture f = Fixture::make();
  ASSERT_FALSE(f.call("unreachable", {}).has_value());  // handlers are installed now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    volatile int* null_pointer = nullptr;
    *null_pointer = 1;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
#if ENGINE_TEST_UNDER_ASAN
  // A sanitizer's own handler reports the fault and exits.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#else
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
#endif

  // A trap instruction in host code, too.
  const pid_t trapping = fork();
  ASSERT_GE(trapping, 0);
  if (trapping == 0) {
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    __builtin_trap();
  }
  ASSERT_EQ(waitpid(trapping, &status, 0), trapping);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) << status;
}

// A fault in host code ends the process even where the fault's signal was
// ignored before the engine installed its handlers: ignoring it would make
// the faulting instruction run again forever. The death test runs in a fresh
// process, so the handlers are installed there after the signal is ignored.
[[noreturn]] void fault_in_host_code_with_the_signal_ignored() {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  alarm(20);  // a spinning fault ends the test with SIGALRM instead of a hang
  signal(SIGSEGV, SIG_IGN);
  Fixture f = Fixture::make();
  (void)f.call("unreachable", {});  // installs the handlers
  volatile int* null_pointer = nullptr;
  *null_pointer = 1;
  _exit(0);
}

TEST(Engine, AFaultWhoseSignalWasIgnoredStillEndsTheProcess) {
  if (ENGINE_TEST_UNDER_ASAN) GTEST_SKIP() << "the sanitizer owns SIGSEGV";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fault_in_host_code_with_the_signal_ignored(), ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace kex::engine
