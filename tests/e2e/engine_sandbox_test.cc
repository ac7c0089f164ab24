// Artifacts compiled in one process run in another that has confined itself
// exactly as the workers do: change of root into an empty directory, Landlock
// and the worker's seccomp filter.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "node/core/kex/common/worker/security/change_root.h"
#include "node/core/kex/common/worker/security/landlock.h"
#include "node/core/kex/common/worker/security/seccomp.h"
#include "platform/engine/engine.h"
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

}  // namespace
}  // namespace kex_e2e
