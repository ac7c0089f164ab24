// The validation scope: validation code runs with externalities that hold the
// extensions host functions need and no storage at all, made current on the
// execute thread for exactly one call; any panic inside is caught and reported.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "client/executor/common/error.h"
#include "node/core/kex/primitives/executor_params.h"
#include "platform/engine/artifact_file.h"
#include "primitives/externalities/scratch_externalities.h"
#include "support/result.h"

namespace kex_runling {

using Bytes = std::vector<std::uint8_t>;

// Extensions only: every storage operation panics with "{operation}:
// unsupported feature for veltrane validation".
class ValidationOnlyExternalities final : public kp_externalities::ScratchExternalities {
 public:
  explicit ValidationOnlyExternalities(kp_externalities::ExtensionSet extensions)
      : ScratchExternalities(std::move(extensions), ": unsupported feature for veltrane validation") {}
};

// The set every call starts with: ReadRuntimeVersionExt with the embedded
// version reader.
kp_externalities::ExtensionSet validation_extensions();

// Runs `work` with `externalities` current on this thread; a panic becomes
// RuntimePanicked with its text ("Unknown panic" for a payload that is not
// text). The externalities are popped on every way out.
kex::Result<Bytes, kc_executor_common::ExecutionError> with_validation_externalities(
    kp_externalities::Externalities& externalities,
    const std::function<kex::Result<Bytes, kc_executor_common::ExecutionError>()>& work);

// The output of validate_block, or "execute error: {:?}" with the error's
// debug form.
kex::Result<Bytes, std::string> run_artifact(const kex::engine::ArtifactFile& artifact,
                                             const kex_primitives::ExecutorParams& params,
                                             std::span<const std::uint8_t> validation_params);

}  // namespace kex_runling
