// Drives the ember tool as scripts do: its arguments, output lines and exit
// statuses are an interface.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// The status stays -1 when the command could not be started or did not exit normally, which
// matches none of the tool's own statuses.
struct Outcome {
  int status = -1;
  std::string output;  // standard output only
};

// The arguments pass through a shell, which splits them at spaces. The testdata paths are
// relative, so the test must run from the directory that holds testdata.
Outcome ember(const std::string& args) {
  const std::string command = std::string(KEX_BINARY_DIR) + "/platform/engine/ember " + args + " 2>/dev/null";
  Outcome out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.output.append(buffer, n);
  // pclose returns a wait status, which must be unpacked before it can be compared with 0, 1 or 2.
  const int status = pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string temp_path(const char* name) { return std::string(KEX_BINARY_DIR) + "/platform/engine/" + name; }

// The trap in boom must not stop neg and nothing from running, yet must still decide the final
// status. The call to nothing adds no line, and neg on a NaN flips just the sign bit, 0x7fc00000
// to 0xffc00000.
TEST(EmberTool, CompileThenRunSeveralCalls) {
  const std::string artifact = temp_path("tool_test.artifact");
  ASSERT_EQ(ember("compile testdata/tool.wasm " + artifact).status, 0);
  Outcome run =
      ember("run " + artifact + " pair i64:-7 f32:0x3f800000 -- boom -- neg f32:0x7fc00000 -- nothing");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output,
            "import host.note i32:-3 f64:0x3ff8000000000000\n"
            "i64:-7\n"
            "trap: integer divide by zero\n"
            "f32:0xffc00000\n");
  Outcome clean = ember("run " + artifact + " neg f32:0x0");
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.output, "f32:0x80000000\n");
  std::remove(artifact.c_str());
}

// The argument is the largest i64, which must parse without being taken for an overflow.
TEST(EmberTool, RunWasmCompilesInMemory) {
  Outcome run = ember("run-wasm testdata/tool.wasm pair i64:9223372036854775807 f32:0x0");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "import host.note i32:-3 f64:0x3ff8000000000000\ni64:9223372036854775807\n");
}

// Each case fails at a different stage: reading the input, compiling, parsing flags, linking
// imports, loading the artifact, parsing an argument and finding the export.
TEST(EmberTool, ErrorsExitWithOne) {
  const std::string artifact = temp_path("tool_test_bad.artifact");
  EXPECT_EQ(ember("compile testdata/missing.wasm " + artifact).status, 1);
  EXPECT_EQ(ember("compile testdata/tool.wat " + artifact).status, 1);  // text, not a binary module
  EXPECT_EQ(ember("compile testdata/tool.wasm " + artifact + " --max-stack").status, 1);
  EXPECT_EQ(ember("run-wasm testdata/tool_bad_import.wasm anything").status, 1);
  EXPECT_EQ(ember("run testdata/tool.wasm nothing").status, 1);  // not an artifact
  EXPECT_EQ(ember("run-wasm testdata/tool.wasm neg i32:1").status, 1);
  EXPECT_EQ(ember("run-wasm testdata/tool.wasm absent").status, 1);
}

// The run command is given no flags, so it has to rebuild the engine from what the artifact
// records. The input 0x1 is the smallest subnormal, and its low bit must survive the negation.
TEST(EmberTool, CompileFlagsAreRecordedInTheArtifact) {
  const std::string artifact = temp_path("tool_test_flags.artifact");
  ASSERT_EQ(ember("compile testdata/tool.wasm " + artifact +
                  " --bulk-memory --no-nan-canonicalization --max-stack 65536")
                .status,
            0);
  Outcome run = ember("run " + artifact + " neg f32:0x1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "f32:0x80000001\n");
  std::remove(artifact.c_str());
}

// Every feature and optimisation level has its flag, in both compiling
// commands; run-wasm takes them before the module.
TEST(EmberTool, FeatureAndLevelFlags) {
  const std::string artifact = temp_path("tool_test_features.artifact");
  // The module needs two features: it is refused with no flag and again with sign extension alone,
  // and compiles below once multi-value is added.
  EXPECT_EQ(ember("compile testdata/tool_features.wasm " + artifact).status, 1);
  EXPECT_EQ(ember("compile testdata/tool_features.wasm " + artifact + " --sign-extension").status, 1);
  for (const char* level : {"none", "speed", "speed-and-size"}) {
    // Flags stand on both sides of the paths, so this also covers compile's free ordering.
    ASSERT_EQ(ember("compile --opt-level " + std::string(level) + " testdata/tool_features.wasm " + artifact +
                    " --sign-extension --multi-value")
                  .status,
              0)
        << level;
    // The low byte of 255 is 0xFF, which sign-extends to -1. The two results of swap print on
    // separate lines, in result order.
    Outcome run = ember("run " + artifact + " ext8 i32:255 -- swap i32:1 i64:2");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "i32:-1\ni64:2\ni32:1\n") << level;
  }
  Outcome all = ember("run-wasm --all-features --opt-level none testdata/tool_features.wasm ext8 i32:128");
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.output, "i32:-128\n");
  // The same export worked above with the features enabled, so the missing flags are what makes
  // this fail.
  EXPECT_EQ(ember("run-wasm testdata/tool_features.wasm ext8 i32:1").status, 1);
  EXPECT_EQ(ember("compile --opt-level fast testdata/tool.wasm " + artifact).status, 1);
  EXPECT_EQ(ember("compile --bogus testdata/tool.wasm " + artifact).status, 1);
  std::remove(artifact.c_str());
}

}  // namespace
