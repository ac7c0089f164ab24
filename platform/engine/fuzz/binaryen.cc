/*
 * Drives external wasm tools as child processes and turns what they print back into values that
 * compare bit for bit. The steps hand their results on as files in one directory, so the input
 * bytes have to be in place before generating, and generating comes before preparing and running
 * the reference. Preparation edits the module's text line by line and assembles it again just
 * where an edit changed something. Failures travel as text, with the failed command and its error
 * output inside. The steps share one error file, which each tool run truncates, so it describes
 * the latest run.
 */
#include "platform/engine/fuzz/binaryen.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace kex::engine::diff_fuzz {

Result<std::string, std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<void, std::string> write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes, so the check below also sees a write that fails at that
  // late point, such as on a full disk.
  out.close();
  if (!out) return Err("cannot write " + path);
  return {};
}

Result<void, std::string> copy_file(const std::string& from, const std::string& to) {
  std::error_code error;
  // Without overwrite_existing, a file left in the directory by an earlier module would make the
  // copy fail.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return Err("cannot copy " + from + " to " + to + ": " + error.message());
  return {};
}

namespace {

std::vector<std::string> with_flags(std::vector<std::string> argv, const std::vector<std::string>& flags) {
  argv.insert(argv.end(), flags.begin(), flags.end());
  return argv;
}

Result<void, std::string> assemble(const Tools& tools, const FeatureSet& features, const std::string& wat,
                                   const std::string& wasm, const ModuleFiles& files) {
  return run_program(with_flags({tools.wat2wasm, wat, "-o", wasm}, features.wabt_flags), files.tool_errors(),
                     files.tool_errors());
}

// Calls `edit(line)` for each line of `text` and joins what it returns.
template <class Edit>
std::string edit_lines(std::string_view text, Edit edit) {
  // An edit that returns its line unchanged must reproduce the text exactly, final newline or not,
  // because prepare() compares whole texts to see whether anything changed. "a\n" yields one
  // edited line and one newline; "a" leaves through the break with no newline added.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += edit(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

std::size_t indent_of(std::string_view line) {
  // A line of spaces alone, or an empty one, counts as all indent, so trimmed() can remove that
  // many characters without running past the end.
  const std::size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

std::string_view trimmed(std::string_view line) {
  line.remove_prefix(indent_of(line));
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// Splits "a, b, c" (the form of several results) or "a b" (logged values).
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  // There is one part more than there are separators, so empty text gives one empty part, not
  // none, and text ending in a newline gives an empty last line. Callers that need an empty list
  // test for empty text first.
  while (true) {
    const std::size_t at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b. The
    // first executable match wins.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

Result<void, std::string> run_program(const std::vector<std::string>& argv, const std::string& stdout_path,
                                      const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (stderr_path == stdout_path) {
    // Both streams share one open file and so one write position. Opening the same path a second
    // time would give each its own position, and they would overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The pointers refer to the strings in argv, which outlive the spawn call, and the list must end
  // in a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes argv[0] as a path without searching PATH, and returns its error number
  // instead of setting errno, which is why the message below uses the returned value.
  const int error = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  if (error != 0) return Err("cannot start " + command + ": " + std::strerror(error));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled by this process can interrupt the wait. Trying again collects the child's
    // status, where giving up would leave the child unreaped.
    if (errno != EINTR) return Err("waitpid for " + command + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  // The child has ended by now, so its error file is complete. An unreadable file counts as empty,
  // so that the exit status is still reported, and long output is cut to its first 2000 bytes.
  std::string errors = read_text(stderr_path).value_or("");
  if (errors.size() > 2000) errors.resize(2000);
  return Err(command + " " + how + (errors.empty() ? "" : ":\n" + errors));
}

Result<Tools, std::string> find_tools() {
  Tools tools;
  const std::array<std::pair<std::string_view, std::string*>, 3> wanted = {{
      {"wasm-opt", &tools.wasm_opt},
      {"wasm2wat", &tools.wasm2wat},
      {"wat2wasm", &tools.wat2wasm},
  }};
  // The table pairs each program name with the field that receives its path, so the search stops
  // at the first missing name in table order.
  for (const auto& [name, path] : wanted) {
    *path = find_on_path(name);
    if (path->empty()) return Err(std::string(name));
  }
  return tools;
}

const std::vector<FeatureSet>& feature_sets() {
  // Each set states the same features three times: binaryen starts from the MVP and enables, wabt
  // gets a list of what to disable, and the engine gets flags. A feature changed in one must
  // change in the others, or a tool could emit or accept what another refuses. The sets are built
  // once, on the first call, and the returned reference stays valid.
  static const std::vector<FeatureSet> sets = [] {
    Features post_mvp;
    post_mvp.multi_value = true;
    post_mvp.bulk_memory = true;
    post_mvp.sign_extension = true;
    post_mvp.saturating_float_to_int = true;
    return std::vector<FeatureSet>{
        {"mvp",
         {"--mvp-features"},
         {"--disable-mutable-globals", "--disable-saturating-float-to-int", "--disable-sign-extension",
          "--disable-simd", "--disable-multi-value", "--disable-bulk-memory", "--disable-reference-types"},
         Features{}},
        {"post-mvp",
         {"--mvp-features", "--enable-multivalue", "--enable-bulk-memory", "--enable-sign-ext",
          "--enable-nontrapping-float-to-int"},
         {"--disable-mutable-globals", "--disable-simd", "--disable-reference-types"},
         post_mvp},
    };
  }();
  return sets;
}

std::vector<std::uint8_t> fuzz_input(std::uint64_t seed) {
  // splitmix64: every 64-bit seed gives its own stream.
  std::uint64_t state = seed;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // The first draw fixes the size: the remainder lies in 0 to 15872, so the size lies in 512 to
  // 16384. Adding or reordering draws would change the module that a given seed stands for.
  const std::size_t size = 512 + next() % (16 * 1024 - 512 + 1);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = next();
    // Bytes leave each word lowest first by shifting, so a seed gives the same input on any byte
    // order. The second bound cuts the last word short: at size 513 it supplies one byte.
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return bytes;
}

Result<void, std::string> generate(const Tools& tools, const FeatureSet& features, const ModuleFiles& files) {
  return run_program(
      with_flags({tools.wasm_opt, files.input(), "-ttf", "-o", files.generated()}, features.binaryen_flags),
      files.tool_errors(), files.tool_errors());
}

Result<void, std::string> prepare(const Tools& tools, const FeatureSet& features, const ModuleFiles& files) {
  KEX_TRY(run_program(
      with_flags({tools.wasm2wat, files.generated(), "-o", files.generated_text()}, features.wabt_flags),
      files.tool_errors(), files.tool_errors()));
  const std::string generated = KEX_TRY(read_text(files.generated_text()));
  const std::string module = activate_passive_segments(generated);
  // An unchanged text means that the generated binary can be used as it is, without a round trip
  // through the assembler.
  if (module == generated) {
    KEX_TRY(copy_file(files.generated(), files.module()));
  } else {
    KEX_TRY(write_text(files.module_text(), module));
    KEX_TRY(assemble(tools, features, files.module_text(), files.module(), files));
  }
  // The reference variant starts from the already rewritten module, not from the generated one, so
  // the two differ in the NaN edits alone.
  const std::string reference = canonicalise_reference_nans(module);
  if (reference == module) {
    KEX_TRY(copy_file(files.module(), files.reference()));
  } else {
    KEX_TRY(write_text(files.reference_text(), reference));
    KEX_TRY(assemble(tools, features, files.reference_text(), files.reference(), files));
  }
  // This pass reads module(), so it has to come after that file is written; the denan variant then
  // carries the activated segments too.
  return run_program(
      with_flags({tools.wasm_opt, files.module(), "--denan", "-o", files.denan()}, features.binaryen_flags),
      files.tool_errors(), files.tool_errors());
}

Result<ReferenceRun, std::string> run_reference(const Tools& tools, const FeatureSet& features,
                                                const ModuleFiles& files, const std::string& wasm,
                                                const std::string& output) {
  // Standard output goes to its own file because the parser rejects lines it does not know, and
  // error text mixed in would make the run unreadable.
  KEX_TRY(run_program(with_flags({tools.wasm_opt, wasm, "--fuzz-exec-before"}, features.binaryen_flags),
                      output, files.tool_errors()));
  const std::string text = KEX_TRY(read_text(output));
  return parse_reference_output(text);
}

std::string activate_passive_segments(std::string_view wat) {
  return edit_lines(wat, [](std::string_view line) {
    std::string out(line);
    const std::size_t indent = indent_of(line);
    if (!starts_with(line.substr(indent), "(data ")) return out;
    std::size_t at = indent + std::strlen("(data ");
    // The segment's index comment or name comes before the bytes and has to be stepped over. In
    // `(data (;0;) "ab")` the search finds ";)", and adding 3 passes those two characters and the
    // space.
    if (starts_with(line.substr(at), "(;")) {
      at = line.find(";)", at);
      if (at == std::string_view::npos) return out;
      at += 3;
    } else if (starts_with(line.substr(at), "$")) {
      at = line.find(' ', at);
      if (at == std::string_view::npos) return out;
      at += 1;
    }
    // A quote here means that no offset expression precedes the bytes, which marks a passive
    // segment. An active one has "(" at this place and stays as it is.
    if (at < line.size() && line[at] == '"') out.insert(at, "(i32.const 0) ");
    return out;
  });
}

std::string canonicalise_reference_nans(std::string_view wat) {
  // binaryen's interpreter gives the canonical NaN from add, sub, mul, div,
  // min and max, but passes NaN payloads through these, where a
  // canonicalising engine gives the canonical NaN. Adding -0.0 after them
  // leaves every other value as it is and makes binaryen canonicalise too.
  static constexpr std::array<std::string_view, 12> kPayloadKeeping = {
      "f32.sqrt", "f32.ceil", "f32.floor", "f32.trunc", "f32.nearest", "f32.demote_f64",
      "f64.sqrt", "f64.ceil", "f64.floor", "f64.trunc", "f64.nearest", "f64.promote_f32",
  };
  return edit_lines(wat, [](std::string_view line) {
    // The last instruction of a function carries the function's ")".
    std::string_view op = trimmed(line);
    // Closing parentheses are split off so that the name compares exactly, then put back after the
    // last added line: "f32.sqrt)" becomes "f32.sqrt", "f32.const -0x0p+0" and "f32.add)". A line
    // of parentheses alone leaves an empty name, which matches nothing.
    std::string_view closing = op.substr(op.find_last_not_of(')') + 1);
    op.remove_suffix(closing.size());
    for (std::string_view keeping : kPayloadKeeping) {
      if (op != keeping) continue;
      const std::string indent(indent_of(line), ' ');
      // The first three characters name the result type, also for conversions: f32.demote_f64
      // yields an f32, so the constant and the add are f32 too.
      const std::string type(op.substr(0, 3));
      return indent + std::string(op) + "\n" + indent + type + ".const -0x0p+0\n" + indent + type + ".add" +
             std::string(closing);
    }
    return std::string(line);
  });
}

Result<ReferenceRun, std::string> parse_reference_output(std::string_view text) {
  static constexpr std::string_view kCalling = "[fuzz-exec] calling ";
  static constexpr std::string_view kResult = "[fuzz-exec] note result: ";
  static constexpr std::string_view kLogging = "[LoggingExternalInterface logging";
  static constexpr std::string_view kTrap = "[trap ";
  static constexpr std::string_view kHostLimit = "[host limit ";
  ReferenceRun run;
  for (const std::string& line_text : split(text, "\n")) {
    const std::string_view line = line_text;
    if (line.empty()) continue;
    if (starts_with(line, kCalling)) {
      // A call starts out as returned, with no results, and later lines fill it in. An export
      // without results that prints no result line is therefore already complete.
      run.calls.push_back(
          ReferenceCall{std::string(line.substr(kCalling.size())), {}, Outcome::Returned, {}, {}});
      continue;
    }
    // The prefixes tested with this flag contain no "]", so a line that passes both tests is
    // longer than its prefix, and the length subtractions below cannot wrap around.
    const bool bracketed = line.back() == ']';
    // A trap before the first call belongs to instantiation. Once a call is open, the same form is
    // handled further down as that call's trap.
    if (bracketed && starts_with(line, kTrap) && run.calls.empty()) {
      run.instantiated = false;
      continue;
    }
    if (run.calls.empty()) return Err("reference output outside any call: " + std::string(line));
    ReferenceCall& call = run.calls.back();
    if (starts_with(line, kResult)) {
      const std::string_view rest = line.substr(kResult.size());
      const std::size_t arrow = rest.find(" => ");
      if (arrow == std::string_view::npos || rest.substr(0, arrow) != call.name)
        return Err("reference result of another call: " + std::string(line));
      std::string_view values = rest.substr(arrow + 4);
      // Several results come in parentheses: "(1, 2)" gives "1" and "2", while a plain "7" is kept
      // whole as one value.
      if (values.size() >= 2 && values.front() == '(' && values.back() == ')') {
        call.results = split(values.substr(1, values.size() - 2), ", ");
      } else {
        call.results = {std::string(values)};
      }
    } else if (bracketed && starts_with(line, kLogging)) {
      std::string_view values = line.substr(kLogging.size(), line.size() - kLogging.size() - 1);
      if (!values.empty() && values.front() == ' ') values.remove_prefix(1);
      // The empty case is apart because split() would turn it into one empty value, and a log call
      // without arguments would then count as having one.
      call.logs.push_back(values.empty() ? std::vector<std::string>{} : split(values, " "));
    } else if (bracketed && starts_with(line, kTrap)) {
      call.detail = std::string(line.substr(kTrap.size(), line.size() - kTrap.size() - 1));
      // binaryen's interpreter limits the call depth; this engine limits
      // the native stack instead.
      call.outcome = call.detail == "stack limit" ? Outcome::DepthLimit : Outcome::Trapped;
    } else if (bracketed && starts_with(line, kHostLimit)) {
      call.detail = std::string(line.substr(kHostLimit.size(), line.size() - kHostLimit.size() - 1));
      call.outcome = Outcome::HostLimit;
    } else {
      return Err("unknown reference output: " + std::string(line));
    }
  }
  return run;
}

Result<std::uint64_t, std::string> parse_reference_value(ValueType type, std::string_view text) {
  auto fail = [&] { return Err("\"" + std::string(text) + "\" is not an " + value_type_name(type)); };
  // The argument only selects the type. The whole text must be consumed and fit: 2147483648 fails
  // as an i32. The cast through the same-width unsigned type keeps the upper half clear, so -1 as
  // an i32 gives 0xFFFFFFFF, not 64 set bits.
  auto integer = [&]<class T>(T) -> Result<std::uint64_t, std::string> {
    T v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size()) return fail();
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
  };
  if (type == ValueType::I32) return integer(std::int32_t{});
  if (type == ValueType::I64) return integer(std::int64_t{});

  const bool f32 = type == ValueType::F32;
  const int mantissa_bits = f32 ? 23 : 52;
  const std::uint64_t exponent = f32 ? 0x7F800000ull : 0x7FF0000000000000ull;
  const std::uint64_t sign = f32 ? 0x80000000ull : 0x8000000000000000ull;
  std::string_view magnitude = text;
  const bool negative = starts_with(magnitude, "-");
  if (negative) magnitude.remove_prefix(1);
  if (starts_with(magnitude, "nan:0x")) {
    magnitude.remove_prefix(6);
    std::uint64_t payload = 0;
    const auto [end, error] =
        std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), payload, 16);
    // A zero payload would spell infinity, and one wider than the mantissa would spill into the
    // exponent, so both are refused. As an f32, "-nan:0x400000" gives 0x80000000 | 0x7F800000 |
    // 0x400000 = 0xFFC00000.
    if (error != std::errc() || end != magnitude.data() + magnitude.size() || payload == 0 ||
        payload >> mantissa_bits != 0)
      return fail();
    return (negative ? sign : 0) | exponent | payload;
  }
  if (magnitude == "inf") return (negative ? sign : 0) | exponent;
  // strtod needs terminated text, which a view does not promise. It also reports no error for
  // empty text, where the end pointer equals the start, hence the separate test for that.
  const std::string copy(text);
  char* end = nullptr;
  const double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || copy.empty()) return fail();
  if (!f32) {
    std::uint64_t bits;
    // Copying the bits keeps the sign of zero: "-0" gives 0x8000000000000000, which differs from
    // the bits of "0".
    std::memcpy(&bits, &d, 8);
    return bits;
  }
  // binaryen prints an f32 as the double of the same value.
  const float f = static_cast<float>(d);
  // Text that no f32 holds exactly is refused instead of rounded: 0.1 fails, since the nearest f32
  // widens to about 0.10000000149.
  if (static_cast<double>(f) != d) return fail();
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

}  // namespace kex::engine::diff_fuzz
