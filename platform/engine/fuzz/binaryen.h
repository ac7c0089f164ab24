// The reference side of the differential fuzz harness: binaryen's wasm-opt
// makes a random valid module from random bytes (-ttf) and runs every export
// in its interpreter (--fuzz-exec-before); wabt's wasm2wat and wat2wasm carry
// the few rewrites between the generated module and the ones that run.
//
//   find_tools()                          -> the three programs, from PATH
//   fuzz_input(seed)                      -> the bytes -ttf reads
//   generate(tools, features, in, out)    -> the generated module
//   prepare(tools, features, files)       -> the modules both sides run, and
//                                            the reference's variant of one
//   run_reference(tools, features, ...)   -> what the reference printed
//
// Two modules run: module() under the engine setups that canonicalise NaNs,
// where results compare bit for bit, and denan() under the others. A NaN's
// bits are up to the hardware without canonicalisation, and once stored or
// reinterpreted they decide other values (a memory hash, a branch); binaryen's
// --denan pass turns every NaN a float operation or load yields into 0, so
// that the rest of the program stays comparable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/config.h"
#include "platform/engine/fuzz/diff_run.h"
#include "support/result.h"

namespace kex::engine::diff_fuzz {

struct Tools {
  std::string wasm_opt;
  std::string wasm2wat;
  std::string wat2wasm;
};

// The programs by their full paths, or the name of the first one missing.
[[nodiscard]] Result<Tools, std::string> find_tools();

// The full path of `program` on PATH, or empty.
[[nodiscard]] std::string find_on_path(std::string_view program);

// Whole files in and out, errors as the text the harness reports.
[[nodiscard]] Result<std::string, std::string> read_text(const std::string& path);
[[nodiscard]] Result<void, std::string> write_text(const std::string& path, std::string_view text);
[[nodiscard]] Result<void, std::string> copy_file(const std::string& from, const std::string& to);

// Runs `argv` (argv[0] a full path) with its output going to files, and
// fails, with the command and its errors, unless it exits with status 0.
[[nodiscard]] Result<void, std::string> run_program(const std::vector<std::string>& argv,
                                                    const std::string& stdout_path,
                                                    const std::string& stderr_path);

// A set of WebAssembly features, named as each tool names it. Every module
// holds only what `engine` enables.
struct FeatureSet {
  std::string_view name;
  std::vector<std::string> binaryen_flags;
  std::vector<std::string> wabt_flags;
  Features engine;
};

// The MVP, and the MVP with the four post-MVP features the engine implements.
[[nodiscard]] const std::vector<FeatureSet>& feature_sets();

// 512 bytes to 16 KiB, all drawn from the seed.
[[nodiscard]] std::vector<std::uint8_t> fuzz_input(std::uint64_t seed);

// The files of one module, all in one directory.
struct ModuleFiles {
  std::string dir;
  std::string input() const { return dir + "/input.bin"; }
  std::string generated() const { return dir + "/generated.wasm"; }
  std::string generated_text() const { return dir + "/generated.wat"; }
  // What this engine and the reference both run.
  std::string module_text() const { return dir + "/module.wat"; }
  std::string module() const { return dir + "/module.wasm"; }
  std::string reference_text() const { return dir + "/reference.wat"; }
  // The module with the reference's NaN results made canonical.
  std::string reference() const { return dir + "/reference.wasm"; }
  std::string reference_output() const { return dir + "/reference.txt"; }
  // module() with no NaN ever made: both sides run it as it is.
  std::string denan() const { return dir + "/denan.wasm"; }
  std::string denan_output() const { return dir + "/denan-reference.txt"; }
  std::string tool_errors() const { return dir + "/tool-errors.txt"; }
};

[[nodiscard]] Result<void, std::string> generate(const Tools& tools, const FeatureSet& features,
                                                 const ModuleFiles& files);

// Writes module(), reference() and denan() from generated(). Passive data
// segments become active at offset 0 (the engine takes only that form); the
// program changes, but both sides run the same one.
[[nodiscard]] Result<void, std::string> prepare(const Tools& tools, const FeatureSet& features,
                                                const ModuleFiles& files);

// Runs `wasm` in binaryen's interpreter, keeps what it printed in `output`
// and reads it.
[[nodiscard]] Result<ReferenceRun, std::string> run_reference(const Tools& tools, const FeatureSet& features,
                                                              const ModuleFiles& files,
                                                              const std::string& wasm,
                                                              const std::string& output);

// The text rewrites, on wasm2wat's linear text.
[[nodiscard]] std::string activate_passive_segments(std::string_view wat);
[[nodiscard]] std::string canonicalise_reference_nans(std::string_view wat);

// Reads --fuzz-exec's lines; fails on one it does not know.
[[nodiscard]] Result<ReferenceRun, std::string> parse_reference_output(std::string_view text);

// The bits of a value printed by the reference, read as `type`; fails on
// text that is not a value of that type.
[[nodiscard]] Result<std::uint64_t, std::string> parse_reference_value(ValueType type, std::string_view text);

}  // namespace kex::engine::diff_fuzz
