// PLACEHOLDER for the WebAssembly executor, which has not landed yet. It has
// the executor's three calls and their failure forms so that the job around
// it is final; only the bodies are stand-ins:
// - prevalidate_code checks the WebAssembly magic and version only;
// - prepare_artifact returns a deterministic artifact (a header and the code);
// - load_artifact_runtime checks that header.
// Errors are the debug forms of the executor's RuntimeBuildError.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "node/core/kex/common/executor_params.h"
#include "support/result.h"

namespace kex_forgeling::placeholder {

struct RuntimeBlob {
  std::vector<std::uint8_t> code;
};

kex::Result<RuntimeBlob, std::string> prevalidate_code(std::span<const std::uint8_t> code);
kex::Result<std::vector<std::uint8_t>, std::string> prepare_artifact(const RuntimeBlob& blob,
                                                                     const kex_common::ExecutorParams& params);
kex::Result<void, std::string> load_artifact_runtime(std::span<const std::uint8_t> artifact,
                                                     const kex_common::ExecutorParams& params);

}  // namespace kex_forgeling::placeholder
