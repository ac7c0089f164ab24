// The artifact format. All integers little-endian:
//
//   magic "EMBERART", u32 format version, u64 checksum (XXH3-64 of every byte
//   after it), then text engine version, text code generator version, text
//   target, u64 configuration fingerprint, bytes settings (the configuration
//   it was compiled with, for tools), bytes module, u32 list of
//   function offsets, u32 list of stub offsets, u32 list of trampoline
//   offsets, bytes image.
//
// Texts and byte strings are a u32 length and the bytes; lists a u32 count
// and the items. The module bytes give the metadata (decoded again on load;
// function bodies are left out, see metadata_bytes); the image is the linked
// machine code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

inline constexpr std::uint32_t kArtifactFormatVersion = 1;
inline constexpr const char* kEngineVersion = "ember 0.1.0";

struct ArtifactCode {
  std::vector<std::uint32_t> function_offsets;
  std::vector<std::uint32_t> stub_offsets;
  std::vector<std::uint32_t> trampoline_offsets;
  std::span<const std::uint8_t> image;
};

// The module bytes an artifact keeps: the module with every function body
// emptied (the code section becomes its count and that many zero sizes), so
// that loading copies and hashes only metadata and data. `wasm` must have
// been decoded successfully.
std::vector<std::uint8_t> metadata_bytes(std::span<const std::uint8_t> wasm);

// Hash of every setting that changes generated code or what validates.
std::uint64_t config_fingerprint(const Config& config);

std::vector<std::uint8_t> write_artifact(const Config& config, std::span<const std::uint8_t> wasm,
                                         const ArtifactCode& code);

struct LoadedArtifact {
  Module module;
  ArtifactCode code;  // image points into the artifact bytes
};

// The configuration recorded in an artifact (after checking its checksum).
[[nodiscard]] Result<Config, Error> read_artifact_settings(std::span<const std::uint8_t> bytes);

// Checks the header, checksum, versions, target and fingerprint, every
// length and every offset; decodes the module's metadata.
[[nodiscard]] Result<LoadedArtifact, Error> read_artifact(const Config& config,
                                                          std::span<const std::uint8_t> bytes);

}  // namespace kex::engine::internal
