/*
 * Turns WebAssembly code into artifact bytes and recognises such bytes again. A blob from
 * prevalidate_code is consumed by prepare_artifact, whose result load_artifact_runtime accepts by
 * its leading header alone. No state is kept between the calls, and the first failing step's error
 * goes straight back to the caller.
 */
#include "node/core/kex/forgeling/internal/placeholder_executor.h"

#include <cstring>

#include "client/executor/common/execution_semantics.h"

namespace kex_forgeling::placeholder {
namespace {

constexpr char kArtifactMagic[] = "kex placeholder artifact v1";

// PLACEHOLDER for the engine's precompilation of the readied module.
std::vector<std::uint8_t> precompile_bytes(std::span<const std::uint8_t> module_bytes) {
  // sizeof includes the terminating NUL, so the header takes 28 bytes and the module starts at
  // offset 28.
  std::vector<std::uint8_t> artifact(kArtifactMagic, kArtifactMagic + sizeof kArtifactMagic);
  artifact.insert(artifact.end(), module_bytes.begin(), module_bytes.end());
  return artifact;
}

}  // namespace

kex::Result<RuntimeBlob, RuntimeBuildError> prevalidate_code(std::span<const std::uint8_t> code) {
  return kc_executor_common::prevalidate_code(code);
}

kex::Result<std::vector<std::uint8_t>, RuntimeBuildError> prepare_artifact(RuntimeBlob blob,
                                                                           const kex_common::ExecutorParams& params) {
  auto semantics = kc_executor_common::semantics_from_params(params);
  // Changes the policy in place, so it has to come before adapt_blob reads the semantics.
  kc_executor_common::adjust_instance_policy(semantics.instance_policy);
  auto readied = KEX_TRY(kc_executor_common::adapt_blob(std::move(blob), semantics));
  auto bytes = KEX_TRY(kc_executor_common::to_bytes(std::move(readied)));
  return precompile_bytes(bytes);
}

kex::Result<void, RuntimeBuildError> load_artifact_runtime(std::span<const std::uint8_t> artifact,
                                                           const kex_common::ExecutorParams&) {
  // The size test comes first so that memcmp cannot read past a short artifact: 27 bytes are
  // refused unread.
  if (artifact.size() < sizeof kArtifactMagic || std::memcmp(artifact.data(), kArtifactMagic, sizeof kArtifactMagic) != 0)
    return kex::Err(RuntimeBuildError::other("cannot deserialize the artifact"));
  return {};
}

}  // namespace kex_forgeling::placeholder
