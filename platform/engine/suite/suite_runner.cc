// Runs one .wast file of the WebAssembly core test suite against the engine:
// converts it with wast2json, then executes every command, each module going
// through the artifact path (precompile to bytes, deserialize, instantiate).
// A command that needs a feature the engine has off is counted as skipped.
//
//   engine_suite_runner FILE.wast WORK_DIR [--nan-canonicalization]
//                       [--opt-level none|speed|speed-and-size] [--tier baseline|optimized]
//
// --tier compiles every function by that code generator instead of the one
// the tier rule picks, so the suite checks each of them on all its code.
//
// Exit status 0 when nothing failed, 1 otherwise, 77 (CTest's skip) when the
// file does not exist.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/engine/compiler/precompile.h"
#include "platform/engine/engine.h"

namespace {

using namespace kex::engine;

// --- a small JSON reader (the converter's output is shallow and trusted) ---

struct Json {
  // A default-constructed value is null. Numbers are doubles, exact for integers up to 2^53, so
  // larger ones need to arrive as strings.
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
  const Json* get(const std::string& key) const {
    auto* o = std::get_if<std::map<std::string, Json>>(&v);
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  // Gives a string member as it is and a number as an integer, so 12.0 becomes "12". A missing key
  // or another type gives an empty string, which callers treat as absent.
  std::string str(const std::string& key) const {
    const Json* j = get(key);
    if (!j) return {};
    if (auto* s = std::get_if<std::string>(&j->v)) return *s;
    if (auto* d = std::get_if<double>(&j->v)) return std::to_string(static_cast<long long>(*d));
    return {};
  }
  const std::vector<Json>& array(const std::string& key) const {
    // The function returns a reference, so the empty case needs an array that outlives the call.
    static const std::vector<Json> kEmpty;
    const Json* j = get(key);
    if (!j) return kEmpty;
    auto* a = std::get_if<std::vector<Json>>(&j->v);
    return a ? *a : kEmpty;
  }
};

// A recursive-descent parser that expects well-formed JSON and reports no errors. It keeps a
// reference to the text, which must outlive it.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  // Parses one value at the cursor, calling itself for nested ones, and leaves the cursor just
  // past it.
  Json parse() {
    ws();
    Json j;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> o;
      ws();
      // The empty object is handled apart because the loop below starts by reading a key.
      if (s_[i_] == '}') {
        ++i_;
        j.v = std::move(o);
        return j;
      }
      while (true) {
        ws();
        std::string key = string();
        ws();
        ++i_;  // ':'
        o.emplace(key, parse());
        ws();
        // Consumes the separator either way: a closing brace ends the object, a comma leads to the
        // next key.
        if (s_[i_++] == '}') break;
      }
      j.v = std::move(o);
    } else if (c == '[') {
      ++i_;
      std::vector<Json> a;
      ws();
      if (s_[i_] == ']') {
        ++i_;
        j.v = std::move(a);
        return j;
      }
      while (true) {
        a.push_back(parse());
        ws();
        if (s_[i_++] == ']') break;
      }
      j.v = std::move(a);
    } else if (c == '"') {
      j.v = string();
    } else if (s_.compare(i_, 4, "true") == 0) {
      i_ += 4, j.v = true;
    } else if (s_.compare(i_, 5, "false") == 0) {
      i_ += 5, j.v = false;
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4, j.v = nullptr;
    } else {
      // Collects characters that can occur in a number and leaves judging their order to strtod.
      std::size_t end = i_;
      while (end < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[end])) || s_[end] == '-' ||
                                 s_[end] == '.' || s_[end] == 'e' || s_[end] == 'E' || s_[end] == '+'))
        ++end;
      j.v = std::strtod(s_.substr(i_, end - i_).c_str(), nullptr);
      i_ = end;
    }
    return j;
  }

 private:
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Starts on the opening quote and ends just past the closing one.
  std::string string() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      if (s_[i_] == '\\') {
        ++i_;
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            unsigned cp = std::stoul(s_.substr(i_, 4), nullptr, 16);
            i_ += 4;
            // A high surrogate joins the escape after it into one code point: D83D and DE00 give
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp < 0xDC00 && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              unsigned lo = std::stoul(s_.substr(i_ + 2, 4), nullptr, 16);
              i_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8(out, cp);
            break;
          }
          default:
            // Quote, backslash and slash stand for themselves after a backslash.
            out += e;
        }
      } else {
        out += s_[i_++];
      }
    }
    ++i_;
    return out;
  }
  // Appends the code point in one to four bytes, the lead byte holding the top bits and each
  // further byte six more: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  static void utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6), out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18), out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

// --- helpers -------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs a command, returning its exit status and its combined output.
std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) output.append(buffer, n);
  const int status = pclose(p);
  // A command ended by a signal has no exit status and reports -1, so callers that test for 0 see
  // a failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Whether wabt finds the module valid without any post-MVP feature: when it
// does not, the module needs a feature the engine has off.
bool is_mvp_module(const std::string& path) {
  auto [status, output] = run_command(
      "wasm-validate --disable-mutable-globals --disable-saturating-float-to-int --disable-sign-extension "
      "--disable-simd --disable-multi-value --disable-bulk-memory --disable-reference-types " +
      shell_quote(path));
  (void)output;
  // The exit status alone decides; the validator's messages are dropped.
  return status == 0;
}

// Knows the four number types. Where a script names another type, callers throw `Skip` instead of
// failing the command.
std::optional<ValueType> value_type(const std::string& name) {
  if (name == "i32") return ValueType::I32;
  if (name == "i64") return ValueType::I64;
  if (name == "f32") return ValueType::F32;
  if (name == "f64") return ValueType::F64;
  return std::nullopt;
}

struct Counts {
  // `text_only` is kept apart from `skipped`: those commands hold modules in text format, whatever
  // features are on.
  int passed = 0, failed = 0, skipped = 0, text_only = 0;
};

// Thrown to abandon a command as skipped. It is not derived from std::runtime_error, so the
// handlers in action_command and trap_command let it through to execute, which counts it.
struct Skip {};

// Executes a script's commands in order against one engine and one store. Instances and the shared
// spectest objects therefore keep their state from command to command, as the scripts expect.
class Runner {
 public:
  // The store is built from the member `engine_`, because the parameter has been moved from by
  // then. This relies on `engine_` being declared before `store_`.
  Runner(std::string dir, Engine engine, std::optional<internal::Tier> tier)
      : dir_(std::move(dir)), engine_(std::move(engine)), tier_(tier), store_(engine_, nullptr) {}

  Counts run(const Json& script) {
    make_spectest();
    for (const Json& command : script.array("commands")) execute(command);
    return counts_;
  }

 private:
  kex::Result<std::vector<std::uint8_t>, Error> precompile(std::span<const std::uint8_t> wasm) const {
    if (tier_) return internal::precompile_with_tier(engine_, wasm, *tier_);
    return engine_.precompile(wasm);
  }

  void pass() { ++counts_.passed; }
  void skip() { ++counts_.skipped; }
  // Records the failure and lets the run go on, so one run reports every failing command with its
  // line in the script.
  void fail(const Json& command, const std::string& why) {
    ++counts_.failed;
    std::cout << "FAIL line " << command.str("line") << " (" << command.str("type") << "): " << why << "\n";
  }

  // Creates what test modules import from "spectest". It runs once, ahead of the first command,
  // since make_linker reads all of it.
  void make_spectest() {
    using V = ValueType;
    const std::vector<std::pair<std::string, FuncType>> prints = {
        {"print", {{}, {}}},
        {"print_i32", {{V::I32}, {}}},
        {"print_i64", {{V::I64}, {}}},
        {"print_f32", {{V::F32}, {}}},
        {"print_f64", {{V::F64}, {}}},
        {"print_i32_f32", {{V::I32, V::F32}, {}}},
        {"print_f64_f64", {{V::F64, V::F64}, {}}},
    };
    for (const auto& [name, type] : prints) host_functions_.emplace_back(name, type);
    spectest_globals_.insert_or_assign("global_i32",
                                       store_.create_global({V::I32, false}, RawValue::from_i32(666)));
    spectest_globals_.insert_or_assign("global_i64",
                                       store_.create_global({V::I64, false}, RawValue::from_i64(666)));
    spectest_globals_.insert_or_assign("global_f32",
                                       store_.create_global({V::F32, false}, RawValue::from_f32(666.6f)));
    spectest_globals_.insert_or_assign("global_f64",
                                       store_.create_global({V::F64, false}, RawValue::from_f64(666.6)));
    // One page that can grow to two; the suite's import tests depend on these exact limits.
    spectest_memory_ = *store_.create_memory(Limits{1, 2});
    spectest_table_ = *store_.create_table(Limits{10, 20});
  }

  // Builds a new linker for each load, so that it holds the registrations made so far. The linker
  // refuses a second definition of a name, and a fresh one lets a script register the same name
  // again.
  kex::Result<Linker, Error> make_linker() {
    Linker linker(engine_);
    for (const auto& [name, type] : host_functions_) {
      KEX_TRY(linker.define_host("spectest", name, type,
                                 [](Store&, std::span<const RawValue>,
                                    std::span<RawValue>) -> kex::Result<void, std::string> { return {}; }));
    }
    for (const auto& [name, global] : spectest_globals_)
      KEX_TRY(linker.define("spectest", name, Extern::of(global)));
    KEX_TRY(linker.define("spectest", "memory", Extern::of(*spectest_memory_)));
    KEX_TRY(linker.define("spectest", "table", Extern::of(*spectest_table_)));
    for (const auto& [name, instance] : registered_) KEX_TRY(linker.define_instance(name, instance));
    return linker;
  }

  // Precompile, deserialize, link, instantiate.
  struct Loaded {
    std::optional<Instance> instance;
    std::string stage;  // where it failed: "compile", "link", "instantiate"
    std::string error;
  };

  // Takes a file through each stage in turn and stops at the first that fails, naming it. Callers
  // compare these stage names, so changing one here means changing it there as well. `current_` is
  // left for the caller to set.
  Loaded load(const std::string& file) {
    Loaded out;
    auto wasm = read_file(dir_ + "/" + file);
    if (!wasm) return {std::nullopt, "compile", "cannot read " + file};
    auto artifact = precompile(*wasm);
    if (!artifact) return {std::nullopt, "compile", artifact.error().display()};
    auto module = engine_.deserialize(*artifact);
    if (!module) return {std::nullopt, "deserialize", module.error().display()};
    auto linker = make_linker();
    if (!linker) return {std::nullopt, "link", linker.error().display()};
    auto pre = linker->instantiate_pre(*module);
    if (!pre) return {std::nullopt, "link", pre.error().display()};
    // The instance lives in the runner's store, so its handle can be copied around freely while
    // the runner exists.
    auto instance = pre->instantiate(store_);
    if (!instance) return {std::nullopt, "instantiate", instance.error().display()};
    out.instance = *instance;
    return out;
  }

  void execute(const Json& c) {
    const std::string type = c.str("type");
    try {
      if (type == "module") return module_command(c);
      if (type == "register") return register_command(c);
      if (type == "action") return action_command(c, false);
      if (type == "assert_return") return action_command(c, true);
      // Both expect a trap; the flag tells whether it has to be stack exhaustion.
      if (type == "assert_trap" || type == "assert_exhaustion")
        return trap_command(c, type == "assert_exhaustion");
      if (type == "assert_invalid" || type == "assert_malformed") return invalid_command(c);
      if (type == "assert_unlinkable") return failing_module_command(c, "link");
      if (type == "assert_uninstantiable") return failing_module_command(c, "instantiate");
      // An unfamiliar command is a failure and not a skip, so that it does not go unnoticed.
      fail(c, "unknown command type " + type);
    } catch (const Skip&) {
      skip();
    }
  }

  void module_command(const Json& c) {
    const std::string file = c.str("filename");
    const std::string name = c.str("name");
    // Cleared before loading: if this module fails, later commands without a module name find no
    // instance and are skipped instead of running against the previous module.
    current_.reset();
    Loaded loaded = load(file);
    if (!loaded.instance) {
      if (needs_feature(loaded, file)) {
        skip();
        // Otherwise commands naming this module would reach an older one loaded under the same
        // name.
        if (!name.empty()) named_.erase(name);
        return;
      }
      fail(c, loaded.stage + ": " + loaded.error);
      return;
    }
    current_ = loaded.instance;
    if (!name.empty()) named_.insert_or_assign(name, *loaded.instance);
    pass();
  }

  // A module the engine refused for a feature it has off, or one that imports
  // from such a module.
  bool needs_feature(const Loaded& loaded, const std::string& file) {
    // The engine's own message is checked first, which saves running the validator when it already
    // mentions a feature.
    if (loaded.stage == "compile")
      return loaded.error.find("feature") != std::string::npos || !is_mvp_module(dir_ + "/" + file);
    if (loaded.stage == "link") {
      // Relies on the linker writing imports as `module::name` between backquotes. With "M"
      // skipped, an error containing "`M::" is put down to the missing module.
      for (const std::string& name : skipped_registrations_)
        if (loaded.error.find("`" + name + "::") != std::string::npos) return true;
    }
    return false;
  }

  void register_command(const Json& c) {
    const std::string name = c.str("name");
    // An empty name means the latest module, as in lookup.
    std::optional<Instance> instance = name.empty() ? current_ : lookup(name);
    if (!instance) {
      // Remembered so that modules which import from this name, and so fail to link, count as
      // skipped too.
      skipped_registrations_.push_back(c.str("as"));
      throw Skip{};
    }
    // Replaces an earlier registration under the same name, as the linker would refuse two.
    registered_.insert_or_assign(c.str("as"), *instance);
    pass();
  }

  std::optional<Instance> lookup(const std::string& name) {
    if (name.empty()) return current_;
    auto it = named_.find(name);
    if (it == named_.end()) return std::nullopt;
    return it->second;
  }

  // With `trap` set, the results are not meaningful. Otherwise `results` and `types` run in
  // parallel.
  struct Outcome {
    std::optional<Trap> trap;
    std::vector<RawValue> results;
    std::vector<ValueType> types;
  };

  // Runs an invoke or reads a global. It throws `Skip` when the instance is absent and
  // std::runtime_error when the export is, which callers turn into a failure.
  Outcome perform(const Json& action) {
    std::optional<Instance> instance = lookup(action.str("module"));
    if (!instance) throw Skip{};  // its module needed a feature
    const std::string field = action.str("field");
    Outcome out;
    if (action.str("type") == "get") {
      auto global = instance->get_global(field);
      if (!global) throw std::runtime_error("no global " + field);
      // A global read is shaped like a call with one result, so the same comparison serves both.
      out.results.push_back(global->get());
      out.types.push_back(global->type().type);
      return out;
    }
    auto func = instance->get_func(field);
    if (!func) throw std::runtime_error("no function " + field);
    std::vector<RawValue> args;
    for (const Json& a : action.array("args")) args.push_back(parse_value(a));
    out.types = func->type().results;
    // Sized before the call, which writes its results through a span and cannot grow the vector.
    out.results.resize(out.types.size());
    auto r = func->call(store_, args, out.results);
    if (!r) out.trap = r.error();
    return out;
  }

  // Values arrive as the decimal form of their bits, floats included: an f32 of 1.0 is
  // "1065353216", that is 0x3F800000.
  static RawValue parse_value(const Json& v) {
    auto type = value_type(v.str("type"));
    if (!type) throw Skip{};
    const std::string text = v.str("value");
    if (text.rfind("nan:", 0) == 0) throw std::runtime_error("NaN pattern as an argument");
    return RawValue{std::stoull(text)};
  }

  // Compares bits, not numbers, so 0.0 and -0.0 differ and a NaN can equal itself.
  static bool matches(const Json& expected, ValueType type, RawValue actual) {
    auto t = value_type(expected.str("type"));
    if (!t) throw Skip{};
    if (*t != type) return false;
    const std::string text = expected.str("value");
    const bool is32 = type == ValueType::F32;
    if (text == "nan:canonical" || text == "nan:arithmetic") {
      const std::uint64_t bits = actual.bits;
      const std::uint64_t exponent = is32 ? 0x7F800000u : 0x7FF0000000000000ull;
      const std::uint64_t quiet = is32 ? 0x00400000u : 0x0008000000000000ull;
      const std::uint64_t payload = is32 ? 0x007FFFFFu : 0x000FFFFFFFFFFFFFull;
      // The sign is dropped, as a NaN of either sign is accepted.
      const std::uint64_t magnitude = bits & (is32 ? 0x7FFFFFFFu : 0x7FFFFFFFFFFFFFFFull);
      // An exponent that is not all ones means a finite number. Infinity gets past this line but
      // fails below, its payload being zero.
      if ((magnitude & exponent) != exponent) return false;
      // Canonical allows the quiet bit and no other payload bit; arithmetic needs the quiet bit
      // and ignores the rest. So 0x7FC00001 is arithmetic but not canonical.
      if (text == "nan:canonical") return (magnitude & payload) == quiet;
      return (magnitude & quiet) != 0;
    }
    std::uint64_t want = std::stoull(text);
    std::uint64_t got = actual.bits;
    // A 32-bit value occupies the low half of the cell, and what the upper half holds does not
    // count.
    if (type == ValueType::I32 || type == ValueType::F32) {
      want &= 0xFFFFFFFFu;
      got &= 0xFFFFFFFFu;
    }
    return want == got;
  }

  // With `check` false, a plain action passes if it finishes without a trap, whatever it returns.
  void action_command(const Json& c, bool check) {
    const Json* action = c.get("action");
    Outcome out;
    try {
      out = perform(*action);
    } catch (const std::runtime_error& e) {
      return fail(c, e.what());
    }
    if (out.trap) return fail(c, "trapped: " + out.trap->message);
    if (check) {
      const auto& expected = c.array("expected");
      // Compared first, since the loop indexes both lists by the expected count.
      if (expected.size() != out.results.size()) return fail(c, "wrong number of results");
      for (std::size_t k = 0; k < expected.size(); ++k) {
        if (!matches(expected[k], out.types[k], out.results[k])) {
          return fail(c, action->str("field") + ": expected " + expected[k].str("value") + ", got " +
                             std::to_string(out.results[k].bits));
        }
      }
    }
    pass();
  }

  void trap_command(const Json& c, bool exhaustion) {
    Outcome out;
    try {
      out = perform(*c.get("action"));
    } catch (const std::runtime_error& e) {
      return fail(c, e.what());
    }
    if (!out.trap) return fail(c, "did not trap, expected " + c.str("text"));
    // The kind must agree in both directions: an ordinary trap does not satisfy assert_exhaustion,
    // and running out of stack does not satisfy assert_trap.
    if (exhaustion != (out.trap->kind == TrapKind::StackExhausted))
      return fail(c, "trapped with " + out.trap->message + ", expected " + c.str("text"));
    const std::string text = c.str("text");
    // The expected text may be any part of the message. For "unreachable" the trap kind is enough,
    // whatever the wording.
    if (out.trap->message.find(text) == std::string::npos &&
        !(text == "unreachable" && out.trap->kind == TrapKind::Unreachable))
      return fail(c, "trap text " + out.trap->message + ", expected " + text);
    pass();
  }

  void invalid_command(const Json& c) {
    // precompile is given binary modules, so text ones are counted apart and not tried.
    if (c.str("module_type") == "text") {
      ++counts_.text_only;
      return;
    }
    auto wasm = read_file(dir_ + "/" + c.str("filename"));
    if (!wasm) return fail(c, "cannot read module");
    auto artifact = precompile(*wasm);
    // Any rejection passes, whatever its message, because the engine's wording need not match the
    // suite's.
    if (artifact) return fail(c, "module accepted, expected: " + c.str("text"));
    pass();
  }

  // The module has to fail, and at the given stage. A link error where instantiation should fail
  // is therefore a failure of the test.
  void failing_module_command(const Json& c, const std::string& stage) {
    const std::string file = c.str("filename");
    Loaded loaded = load(file);
    if (loaded.instance) return fail(c, "module " + stage + " succeeded, expected: " + c.str("text"));
    // Asked before the stage is compared, since a module refused for a disabled feature says
    // nothing about linking or instantiation.
    if (needs_feature(loaded, file)) throw Skip{};
    if (loaded.stage == "compile") {
      return fail(c, "compile: " + loaded.error);
    }
    if (loaded.stage != stage) return fail(c, loaded.stage + " failed: " + loaded.error);
    pass();
  }

  std::string dir_;
  Engine engine_;
  std::optional<internal::Tier> tier_;
  Store store_;
  Counts counts_;
  // Names and types alone; make_linker defines the functions anew for each linker.
  std::vector<std::pair<std::string, FuncType>> host_functions_;
  std::map<std::string, Global> spectest_globals_;
  // Optional because make_spectest fills it in after construction.
  std::optional<Memory> spectest_memory_;
  std::optional<Table> spectest_table_;
  std::optional<Instance> current_;
  // By the script's own module names, which actions use; `registered_` goes by the names that
  // other modules import from.
  std::map<std::string, Instance> named_;
  std::map<std::string, Instance> registered_;
  std::vector<std::string> skipped_registrations_;
};

constexpr const char* kUsage =
    "usage: engine_suite_runner FILE.wast WORK_DIR [--nan-canonicalization] "
    "[--opt-level none|speed|speed-and-size] [--tier baseline|optimized]\n";

std::optional<internal::Tier> parse_tier(std::string_view text) {
  if (text == "baseline") return internal::Tier::Baseline;
  if (text == "optimized") return internal::Tier::Optimized;
  return std::nullopt;
}

std::optional<OptLevel> parse_opt_level(std::string_view text) {
  if (text == "none") return OptLevel::None;
  if (text == "speed") return OptLevel::Speed;
  if (text == "speed-and-size") return OptLevel::SpeedAndSize;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << kUsage;
    return 1;
  }
  bool nan_canonicalization = false;
  // Taken from a default configuration, so without the option the engine's own default applies.
  OptLevel opt_level = Config{}.opt_level;
  std::optional<internal::Tier> tier;
  for (int k = 3; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--nan-canonicalization") {
      nan_canonicalization = true;
    } else if (arg == "--opt-level" && k + 1 < argc && parse_opt_level(argv[k + 1])) {
      // The condition has already parsed this value, so the dereference holds; the increment steps
      // over it.
      opt_level = *parse_opt_level(argv[++k]);
    } else if (arg == "--tier" && k + 1 < argc && parse_tier(argv[k + 1])) {
      tier = parse_tier(argv[++k]);
    } else {
      std::cerr << kUsage;
      return 1;
    }
  }
  const std::string wast = argv[1];
  struct stat st;
  if (stat(wast.c_str(), &st) != 0) {
    std::cout << "SKIPPED: the WebAssembly test suite file " << wast << " is not there\n";
    return 77;
  }
  // The file's name without its directory and the five characters of ".wast": suite/i32.wast gives
  // i32. Without a slash, npos plus one wraps to 0 and the whole name is kept.
  std::string base = wast.substr(wast.find_last_of('/') + 1);
  base = base.substr(0, base.size() - 5);
  const std::string dir = std::string(argv[2]) + "/" + base;
  // Starts from an empty directory, so that no module from an earlier run can stand in for one the
  // converter did not write.
  run_command("rm -rf " + shell_quote(dir) + " && mkdir -p " + shell_quote(dir));
  // The converter puts the modules beside the JSON file, which is why the runner is given the same
  // directory.
  auto [status, output] =
      run_command("wast2json " + shell_quote(wast) + " -o " + shell_quote(dir + "/" + base + ".json"));
  // The output is searched as well, so an error message counts even when the exit status is 0.
  if (status != 0 || output.find("error") != std::string::npos) {
    std::cout << base << ": conversion failed:\n" << output;
    return 1;
  }
  std::ifstream in(dir + "/" + base + ".json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Json script = JsonParser(text).parse();

  // Bulk memory on: the workers may enable it, so its instructions are
  // exercised too (with only the MVP segment forms). Sign extension,
  // saturating truncation and multi-value on, so that the many MVP commands
  // of modules that also use them run rather than being skipped.
  Config config;
  config.features.bulk_memory = true;
  config.features.sign_extension = true;
  config.features.saturating_float_to_int = true;
  config.features.multi_value = true;
  config.nan_canonicalization = nan_canonicalization;
  config.opt_level = opt_level;
  auto engine = Engine::create(config);
  if (!engine) {
    std::cout << "cannot create the ember engine: " << engine.error().display() << "\n";
    return 1;
  }
  Runner runner(dir, std::move(*engine), tier);
  Counts counts = runner.run(script);
  std::cout << base << ": " << counts.passed << " passed, " << counts.failed << " failed, " << counts.skipped
            << " skipped (feature off), " << counts.text_only << " text-format only\n";
  // Skipped and text-only commands do not affect the exit status.
  return counts.failed == 0 ? 0 : 1;
}
