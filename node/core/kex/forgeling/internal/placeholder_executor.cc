#include "node/core/kex/forgeling/internal/placeholder_executor.h"

#include <algorithm>
#include <cstring>

#include "support/debug.h"

namespace kex_forgeling::placeholder {
namespace {

constexpr std::uint8_t kWasmHeader[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
constexpr char kArtifactMagic[] = "kex placeholder artifact v1";

std::string other(const std::string& text) { return kex::debug_tuple("Other", {kex::debug_quote(text)}); }

}  // namespace

kex::Result<RuntimeBlob, std::string> prevalidate_code(std::span<const std::uint8_t> code) {
  if (code.size() < sizeof kWasmHeader || !std::equal(std::begin(kWasmHeader), std::end(kWasmHeader), code.begin()))
    return kex::Err(other("cannot deserialize module: InvalidMagic"));
  return RuntimeBlob{{code.begin(), code.end()}};
}

kex::Result<std::vector<std::uint8_t>, std::string> prepare_artifact(const RuntimeBlob& blob,
                                                                     const kex_common::ExecutorParams&) {
  std::vector<std::uint8_t> artifact(kArtifactMagic, kArtifactMagic + sizeof kArtifactMagic);
  artifact.insert(artifact.end(), blob.code.begin(), blob.code.end());
  return artifact;
}

kex::Result<void, std::string> load_artifact_runtime(std::span<const std::uint8_t> artifact,
                                                     const kex_common::ExecutorParams&) {
  if (artifact.size() < sizeof kArtifactMagic || std::memcmp(artifact.data(), kArtifactMagic, sizeof kArtifactMagic) != 0)
    return kex::Err(other("cannot deserialize the artifact"));
  return {};
}

}  // namespace kex_forgeling::placeholder
