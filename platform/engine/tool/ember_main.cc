// ember: the engine's command-line tool.
//
//   ember compile [FLAG ...] IN.wasm OUT.artifact [FLAG ...]
//   ember run ARTIFACT EXPORT [ARG ...] [-- EXPORT [ARG ...]] ...
//   ember run-wasm [FLAG ...] IN.wasm EXPORT [ARG ...] [-- EXPORT [ARG ...]] ...
//
// Flags (both compiling commands take the same ones):
//   --opt-level none|speed|speed-and-size     default speed
//   --multi-value --bulk-memory --sign-extension --saturating-float-to-int
//   --all-features                            the four above
//   --no-nan-canonicalization                 canonicalisation is on by default
//   --max-stack BYTES
//
// Values are written i32:N, i64:N (signed decimal), f32:0xBITS, f64:0xBITS.
// Imported functions without results print "import MODULE.NAME ARG ..." and
// return; any other import fails instantiation. Exit status: 0, 1 on an
// error, 2 when a call trapped.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/engine/engine.h"

namespace {

using namespace kex::engine;
using kex::Err;
using kex::Result;

// Only a file that does not open gives nullopt; an empty file comes back as an empty vector.
std::optional<std::vector<std::uint8_t>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing first pushes the buffered bytes out, so a write that fails only at the flush, as on a
  // full disk, still turns the result false.
  out.close();
  return static_cast<bool>(out);
}

// Floats are written as hexadecimal bits, so negative zero and NaN payloads keep their exact form.
// The digits are not padded: the f32 bits 0x1 print as f32:0x1. The longest output,
// i64:-9223372036854775808, is 24 characters and fits the buffer.
std::string format_value(ValueType type, RawValue v) {
  char buffer[64];
  switch (type) {
    case ValueType::I32:
      std::snprintf(buffer, sizeof buffer, "i32:%" PRId32, v.i32());
      break;
    case ValueType::I64:
      std::snprintf(buffer, sizeof buffer, "i64:%" PRId64, v.i64());
      break;
    case ValueType::F32:
      std::snprintf(buffer, sizeof buffer, "f32:0x%" PRIx32, v.f32_bits());
      break;
    case ValueType::F64:
      std::snprintf(buffer, sizeof buffer, "f64:0x%" PRIx64, v.f64_bits());
      break;
  }
  return buffer;
}

// Reads back what format_value writes. The text must carry the prefix of the expected type, so
// i32:1 is refused for an f32 parameter instead of being converted.
std::optional<RawValue> parse_value(ValueType type, const std::string& text) {
  const std::string prefix = std::string(value_type_name(type)) + ":";
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  const char* digits = text.c_str() + prefix.size();
  char* end = nullptr;
  // strtoll and strtoull clamp a number that is too large and report it only through errno, which
  // they leave alone on success. It must be cleared here or an older error would reject a good
  // argument.
  errno = 0;
  RawValue v;
  switch (type) {
    case ValueType::I32: {
      const long long n = std::strtoll(digits, &end, 10);
      // Checked before the narrowing cast: i32:2147483648 is refused here, where the cast alone
      // would turn it into -2147483648.
      if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
      v = RawValue::from_i32(static_cast<std::int32_t>(n));
      break;
    }
    case ValueType::I64:
      v = RawValue::from_i64(std::strtoll(digits, &end, 10));
      break;
    case ValueType::F32: {
      // Base 16 takes the digits with or without the leading 0x.
      const unsigned long long n = std::strtoull(digits, &end, 16);
      if (n > 0xFFFFFFFFull) return std::nullopt;
      v = RawValue::from_f32_bits(static_cast<std::uint32_t>(n));
      break;
    }
    case ValueType::F64:
      v = RawValue::from_f64_bits(std::strtoull(digits, &end, 16));
      break;
  }
  // One test for every type: errno catches overflow, end == digits catches a bare prefix such as
  // "i32:", and *end catches trailing characters as in "i32:12x".
  if (errno != 0 || end == digits || *end != '\0') return std::nullopt;
  return v;
}

// Returns the exit status for an error, so a caller can report and leave in one statement. The
// text goes to stderr, apart from the results on stdout.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Gives each function import without results a host function that prints its arguments. Other
// imports are refused, as the tool has no table, memory, global or result value to offer; the
// first such import ends the walk with an error.
Result<void, Error> link_printing_imports(Linker& linker, const Module& module) {
  for (const ImportInfo& import : module.imports()) {
    if (import.kind != ExternKind::Func || !import.func_type.results.empty())
      return Err(Error::text("cannot provide the import " + import.module + "." + import.name));
    // A module may import the same pair of names more than once; the first definition is kept.
    if (linker.is_defined(import.module, import.name)) continue;
    // The label and type are copied into the closure because it runs during later calls, when this
    // loop's variables are gone. It needs the type because a RawValue holds bits without saying
    // how to print them.
    const std::string label = import.module + "." + import.name;
    const FuncType type = import.func_type;
    KEX_TRY(linker.define_host(import.module, import.name, type,
                               [label, type](Store&, std::span<const RawValue> args,
                                             std::span<RawValue>) -> Result<void, std::string> {
                                 std::string line = "import " + label;
                                 for (std::size_t k = 0; k < args.size(); ++k)
                                   line += " " + format_value(type.params[k], args[k]);
                                 // Goes through the same stdout stream as the results, so an
                                 // import's line appears before the results of the call that
                                 // reached it.
                                 std::printf("%s\n", line.c_str());
                                 return {};
                               }));
  }
  return {};
}

// Runs the calls of argv[first...] on one instance.
int run_calls(const Engine& engine, const Module& module, int argc, char** argv, int first) {
  // Linking and instantiation happen once, ahead of the loop, so the calls share one store and a
  // later call sees the memory and globals an earlier one left, even one that trapped.
  Linker linker(engine);
  if (auto r = link_printing_imports(linker, module); !r) return fail(r.error().display());
  auto pre = linker.instantiate_pre(module);
  if (!pre) return fail(pre.error().display());
  Store store(engine, nullptr);
  auto instance = pre->instantiate(store);
  if (!instance) return fail(instance.error().display());
  bool trapped = false;
  int i = first;
  while (i < argc) {
    const std::string name = argv[i++];
    std::vector<std::string> args;
    while (i < argc && std::strcmp(argv[i], "--") != 0) args.emplace_back(argv[i++]);
    // Steps over the "--" that ended the arguments. For "pair i64:1 f32:0x0 -- neg f32:0x0" the
    // first pass collects two arguments and the next starts at neg; a trailing "--" just ends the
    // loop.
    if (i < argc) ++i;
    // Names and arguments are checked as each call is reached, so earlier calls have already run
    // and printed when a later one is wrong. The status is then 1, even if one of them trapped.
    auto func = instance->get_func(name);
    if (!func) return fail("no exported function " + name);
    const FuncType& type = func->type();
    // The counts must agree before parsing, because the loop below indexes the parameter types by
    // argument.
    if (args.size() != type.params.size()) return fail(name + " takes " + func_type_debug(type));
    std::vector<RawValue> values;
    for (std::size_t k = 0; k < args.size(); ++k) {
      auto v = parse_value(type.params[k], args[k]);
      if (!v) return fail("bad argument " + args[k] + " for " + func_type_debug(type));
      values.push_back(*v);
    }
    std::vector<RawValue> results(type.results.size());
    // Output to a pipe is buffered in blocks; flushing before entering the guest keeps the earlier
    // lines if the process dies inside the call.
    std::fflush(stdout);
    auto r = func->call(store, values, results);
    if (!r) {
      std::printf("trap: %s\n", r.error().display().c_str());
      // A trap is a result, not a tool error: it is printed on stdout, the remaining calls still
      // run, and the status becomes 2 at the end.
      trapped = true;
      continue;
    }
    for (std::size_t k = 0; k < results.size(); ++k)
      std::printf("%s\n", format_value(type.results[k], results[k]).c_str());
  }
  std::fflush(stdout);
  return trapped ? 2 : 0;
}

constexpr const char* kFlagsUsage =
    "[--opt-level none|speed|speed-and-size] [--multi-value] [--bulk-memory] [--sign-extension] "
    "[--saturating-float-to-int] [--all-features] [--no-nan-canonicalization] [--max-stack BYTES]";

// Applies the compiling flag at argv[*i] to `config`, advancing *i past its
// value; false, with a message printed, when it is not a flag or is bad.
bool parse_flag(int argc, char** argv, int* i, Config& config) {
  const std::string flag = argv[*i];
  Features& f = config.features;
  if (flag == "--multi-value") {
    f.multi_value = true;
  } else if (flag == "--bulk-memory") {
    f.bulk_memory = true;
  } else if (flag == "--sign-extension") {
    f.sign_extension = true;
  } else if (flag == "--saturating-float-to-int") {
    f.saturating_float_to_int = true;
  } else if (flag == "--all-features") {
    f.multi_value = f.bulk_memory = f.sign_extension = f.saturating_float_to_int = true;
  } else if (flag == "--no-nan-canonicalization") {
    config.nan_canonicalization = false;
  } else if (flag == "--opt-level" && *i + 1 < argc) {
    // Leaves *i on the value, and the caller's own increment then moves past it. When the value is
    // missing, the bounds test in the condition fails and the flag ends up in the unknown option
    // branch.
    const std::string level = argv[++*i];
    if (level == "none") {
      config.opt_level = OptLevel::None;
    } else if (level == "speed") {
      config.opt_level = OptLevel::Speed;
    } else if (level == "speed-and-size") {
      config.opt_level = OptLevel::SpeedAndSize;
    } else {
      fail("bad --opt-level value " + level);
      return false;
    }
  } else if (flag == "--max-stack" && *i + 1 < argc) {
    char* end = nullptr;
    const char* value = argv[++*i];
    errno = 0;
    // Stored before it is checked, which is harmless because both callers give up when this
    // function returns false.
    config.max_native_stack = std::strtoull(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0') {
      fail("bad --max-stack value");
      return false;
    }
  } else {
    fail("unknown option " + flag);
    return false;
  }
  return true;
}

// A bare "--" is not a flag, since it separates calls. A single dash does not make one either, so
// compile takes "-x" as a path.
bool is_flag(const char* arg) { return std::strncmp(arg, "--", 2) == 0 && arg[2] != '\0'; }

// The default configuration of both compiling commands.
Config tool_config() {
  Config config;
  config.nan_canonicalization = true;
  return config;
}

// Flags and paths may be mixed in any order; whatever is not a flag or a flag's value counts as a
// path, and there must be exactly two.
int compile(int argc, char** argv) {
  Config config = tool_config();
  std::vector<const char*> paths;
  for (int i = 2; i < argc; ++i) {
    if (!is_flag(argv[i])) {
      paths.push_back(argv[i]);
      continue;
    }
    if (!parse_flag(argc, argv, &i, config)) return 1;
  }
  if (paths.size() != 2) return fail(std::string("usage: ember compile IN.wasm OUT.artifact ") + kFlagsUsage);
  auto wasm = read_file(paths[0]);
  if (!wasm) return fail(std::string("cannot read ") + paths[0]);
  auto engine = Engine::create(config);
  if (!engine)
    return fail("cannot create the " + std::string(kEngineName) + " engine: " + engine.error().display());
  auto artifact = engine->precompile(*wasm);
  if (!artifact) return fail("cannot precompile module: " + artifact.error().display());
  // The output is opened only after compilation has succeeded, so a module that fails to compile
  // leaves an existing file untouched.
  if (!write_file(paths[1], *artifact)) return fail(std::string("cannot write ") + paths[1]);
  return 0;
}

// Both commands reach the same loading code with an artifact in memory: run reads it from the
// file, while run-wasm compiles it first and then deserializes it as run would.
int run(int argc, char** argv, bool from_wasm) {
  // run-wasm takes its flags before the module: what follows the export's
  // name are its arguments, and "--" separates calls.
  Config config = tool_config();
  int file = 2;
  if (from_wasm) {
    // Stops at the first argument that is not a flag, which is the module's path. parse_flag
    // leaves the index on the last argument it used, hence the increment.
    while (file < argc && is_flag(argv[file])) {
      if (!parse_flag(argc, argv, &file, config)) return 1;
      ++file;
    }
  }
  // Needs at least a file and one export name: with no flags, file is 2 and argc must be 4 or
  // more.
  if (argc < file + 2)
    return fail(std::string("usage: ember ") + argv[1] + (from_wasm ? std::string(" ") + kFlagsUsage : "") +
                " FILE EXPORT [ARG ...] [-- EXPORT [ARG ...]] ...");
  auto bytes = read_file(argv[file]);
  if (!bytes) return fail(std::string("cannot read ") + argv[file]);
  std::vector<std::uint8_t> artifact;
  if (from_wasm) {
    auto engine = Engine::create(config);
    if (!engine)
      return fail("cannot create the " + std::string(kEngineName) + " engine: " + engine.error().display());
    auto compiled = engine->precompile(*bytes);
    if (!compiled) return fail("cannot precompile module: " + compiled.error().display());
    artifact = std::move(*compiled);
  } else {
    artifact = std::move(*bytes);
    // The configuration comes from the artifact itself, replacing the tool's defaults, so that the
    // engine matches the one that compiled it. This is why run takes no flags.
    auto recorded = artifact_config(artifact);
    if (!recorded) return fail("cannot deserialize module: " + recorded.error().display());
    config = *recorded;
  }
  auto engine = Engine::create(config);
  if (!engine)
    return fail("cannot create the " + std::string(kEngineName) + " engine: " + engine.error().display());
  auto module = engine->deserialize(artifact);
  if (!module) return fail("cannot deserialize module: " + module.error().display());
  return run_calls(*engine, *module, argc, argv, file + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: ember compile|run|run-wasm ...");
  const std::string command = argv[1];
  if (command == "compile") return compile(argc, argv);
  if (command == "run") return run(argc, argv, false);
  if (command == "run-wasm") return run(argc, argv, true);
  return fail("unknown command " + command);
}
