// Artifacts compiled in one process run in another that has confined itself
// exactly as the workers do: change of root into an empty directory, Landlock
// and the worker's seccomp filter.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "node/core/kex/common/worker/security/change_root.h"
#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "platform/engine/engine.h"
#include "platform/engine/testing/module_bytes.h"
#include "tests/e2e/e2e_util.h"

namespace kex_e2e {
namespace {

using namespace kex::engine;

// The sandboxed side: load the artifact, instantiate, call validate_block.
int load_and_call(const Bytes& artifact) {
  Config config;
  auto engine = Engine::create(config);
  if (!engine) return 11;
  auto module = engine->deserialize(artifact);
  if (!module) return 12;
  Linker linker(*engine);
  Store store(*engine, nullptr);
  auto pre = linker.instantiate_pre(*module);
  if (!pre) return 13;
  auto instance = pre->instantiate(store);
  if (!instance) return 14;
  auto func = instance->get_func("validate_block");
  if (!func) return 15;
  std::vector<RawValue> results(1);
  if (!func->call(store, std::vector<RawValue>{RawValue::from_i32(0), RawValue::from_i32(0)}, results))
    return 16;
  return results[0].i64() == 0 ? 0 : 17;
}

TEST(EngineSandbox, ArtifactRunsInsideTheWorkersConfinement) {
  if (!full_sandbox_available()) GTEST_SKIP() << "SKIPPED: this kernel does not allow the full sandbox";
  Config config;
  auto engine = Engine::create(config);
  ASSERT_TRUE(engine);
  auto artifact = engine->precompile(read_file(std::string(KEX_E2E_TESTDATA_DIR) + "/minimal.wasm"));
  ASSERT_TRUE(artifact);
  const Bytes bytes(artifact->begin(), artifact->end());

  TempDir empty;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kex_common::WorkerInfo info{static_cast<std::uint32_t>(getpid()), kex_common::WorkerKind::Execute,
                                std::nullopt, empty.path().string()};
    if (!kex_common::enable_change_root(info)) _exit(20);
    info.worker_dir_path = "/";
    if (!kex_common::enable_landlock(info)) _exit(21);
    if (!kex_common::enable_seccomp(info)) _exit(22);
    int code = 10;
    std::thread([&] { code = load_and_call(bytes); }).join();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// minimal.wasm with a data segment of two pages at 4096, which the artifact
// holds as its data image.
Bytes minimal_with_data() {
  Bytes wasm = read_file(std::string(KEX_E2E_TESTDATA_DIR) + "/minimal.wasm");
  Bytes data = {1, 0, 0x41, 0x80, 0x20, 0x0B};  // one segment at i32.const 4096
  kex::engine::testing::leb(data, 8192);
  for (int k = 0; k < 8192; ++k) data.push_back(static_cast<std::uint8_t>(k * 7 + 1));
  kex::engine::testing::section(wasm, 11, data);
  return wasm;
}

// The job's side: load the artifact file the confined worker read, start an
// instance, say so with its pid, and wait to be told to end.
int run_job(const kex::engine::ArtifactFile& artifact, int report_fd, int go_fd) {
  auto engine = Engine::create(Config{});
  if (!engine) return 31;
  auto module = engine->deserialize(artifact);
  if (!module) return 32;
  Store store(*engine, nullptr);
  auto instance = Linker(*engine).instantiate_pre(*module)->instantiate(store);
  if (!instance) return 33;
  const std::uint8_t* memory = instance->get_memory("memory")->data();
  for (int k = 0; k < 8192; ++k)
    if (memory[4096 + k] != static_cast<std::uint8_t>(k * 7 + 1)) return 34;
  const pid_t pid = getpid();
  if (write(report_fd, &pid, sizeof pid) != sizeof pid) return 35;
  char go = 0;
  return read(go_fd, &go, 1) == 1 ? 0 : 36;
}

// As the execution worker does: the worker, confined, reads "artifact" into
// a sealed memory file, and its job maps the code executable and the data
// image copy-on-write from it; the mappings are seen from outside.
TEST(EngineSandbox, AJobMapsTheArtifactTheConfinedWorkerRead) {
  if (!full_sandbox_available()) GTEST_SKIP() << "SKIPPED: this kernel does not allow the full sandbox";
  auto artifact = Engine::create(Config{})->precompile(minimal_with_data());
  ASSERT_TRUE(artifact);
  TempDir dir;
  {
    std::ofstream out(dir.path() / "artifact", std::ios::binary);
    out.write(reinterpret_cast<const char*>(artifact->data()),
              static_cast<std::streamsize>(artifact->size()));
  }
  int report[2], go[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    kex_common::WorkerInfo info{static_cast<std::uint32_t>(getpid()), kex_common::WorkerKind::Execute,
                                std::nullopt, dir.path().string()};
    if (!kex_common::enable_change_root(info)) _exit(20);
    info.worker_dir_path = "/";
    if (!kex_common::enable_landlock(info)) _exit(21);
    if (!kex_common::enable_seccomp(info)) _exit(22);
    const int fd = open("/artifact", O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(23);
    auto file = kex::engine::ArtifactFile::read(fd);
    if (!file || !file->is_mappable()) _exit(24);
    const pid_t job = fork();
    if (job == 0) {
      int code = 30;
      std::thread([&] { code = run_job(*file, report[1], go[0]); }).join();
      _exit(code);
    }
    int status = 0;
    if (job < 0 || waitpid(job, &status, 0) != job || !WIFEXITED(status)) _exit(25);
    _exit(WEXITSTATUS(status));
  }
  close(report[1]);
  close(go[0]);
  pid_t job = 0;
  if (read(report[0], &job, sizeof job) != static_cast<ssize_t>(sizeof job)) {
    int status = 0;
    waitpid(worker, &status, 0);
    FAIL() << "the job did not start its instance: wait status " << status;
  }
  std::ifstream maps("/proc/" + std::to_string(job) + "/maps");
  std::string line;
  bool code_mapped = false, data_mapped = false;
  while (std::getline(maps, line)) {
    if (line.find("memfd:ember-artifact") == std::string::npos) continue;
    code_mapped |= line.find(" r-xp ") != std::string::npos;
    data_mapped |= line.find(" rw-p ") != std::string::npos;
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(report[0]);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(code_mapped) << "code mapped executable from the memory file";
  EXPECT_TRUE(data_mapped) << "data image mapped copy-on-write from the memory file";
}

}  // namespace
}  // namespace kex_e2e
