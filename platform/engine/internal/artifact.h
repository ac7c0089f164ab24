// The artifact format. All integers little-endian:
//
//   header    magic "EMBERART", u32 format version, u64 checksum (XXH3-64 of
//             every byte after it), text engine version, text code generator
//             version, text target, u64 configuration fingerprint, bytes
//             settings (every row of config.def, for tools)
//   body      bytes module, bytes names, u32 list of function offsets, u32
//             list of stub offsets, u32 list of trampoline offsets, bytes
//             function tiers, u64 code position, u64 code size, u64 image
//             address, u64 image position, u64 image size
//   regions   the code image, then the data image, each at a position that
//             is a multiple of kArtifactPage (zero bytes in between)
//
// Texts and byte strings are a u32 length and the bytes; lists a u32 count
// and the items. The module bytes give the metadata, decoded again on load:
// the module with every function body emptied, its custom sections and data
// count dropped and only the data segments the image does not hold (see
// write_artifact). The names are the contents of its "name" section. The
// code image is the linked machine code. The data image is what the leading
// data segments leave in linear memory from the image address on, whole
// pages of it, so that a loader can map it into an instance's memory instead
// of writing the segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

inline constexpr std::uint32_t kArtifactFormatVersion = 2;
inline constexpr const char* kEngineVersion = "ember 0.1.0";
// The alignment of the regions: the page size of every Linux on x86-64, so
// that any of them can be mapped from the artifact's file.
inline constexpr std::uint64_t kArtifactPage = 4096;

struct ArtifactCode {
  std::vector<std::uint32_t> function_offsets;
  std::vector<std::uint32_t> stub_offsets;
  std::vector<std::uint32_t> trampoline_offsets;
  std::vector<Tier> function_tiers;
  std::span<const std::uint8_t> image;
};

// Where the data image lies: linear memory from `address` on, `size` bytes
// (whole pages), as the first `segments` data segments leave it. The writer
// copies those segments into the artifact straight from the module's bytes.
struct DataImage {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::size_t segments = 0;
};

// The layout of the longest run of leading data segments that an image can
// stand for exactly: segments at constant offsets into a memory the module
// defines, within its initial size (a segment that does not fit stops
// instantiation, which copying must still do), with no more than
// `dense_image_size` bytes of image, and no more than about twice the bytes
// the segments hold (sparse data would make the artifact grow without
// bound). The segments after them are copied at instantiation.
DataImage lay_out_data_image(const Module& module, std::uint64_t dense_image_size);

// Hash of every setting config.def marks Fingerprinted.
std::uint64_t config_fingerprint(const Config& config);

// `module` is `wasm` decoded and validated. The buffer is reserved once at
// the artifact's size, and the data image and the data segments are written
// into it from `wasm`: the artifact is the only other copy of them.
std::vector<std::uint8_t> write_artifact(const Config& config, std::span<const std::uint8_t> wasm,
                                         const Module& module, const ArtifactCode& code);

struct ArtifactHeader {
  std::string engine_version;
  std::string code_generator_version;
  std::string target;
  std::uint64_t fingerprint = 0;
  Config settings;
  std::size_t body = 0;  // where the body starts
};

// Checks the magic and the format version and, when `check_checksum`, the
// checksum; reads the rest of the header.
[[nodiscard]] Result<ArtifactHeader, Error> read_artifact_header(std::span<const std::uint8_t> bytes,
                                                                 bool check_checksum);

// Where a region lies in the artifact.
struct ArtifactRegion {
  std::uint64_t position = 0;
  std::uint64_t size = 0;
};

struct LoadedArtifact {
  Module module;      // its bytes are the artifact's
  ArtifactCode code;  // image points into the artifact bytes
  ArtifactRegion code_region;
  std::span<const std::uint8_t> names;  // into the artifact bytes
  std::uint64_t image_address = 0;
  ArtifactRegion image_region;  // size 0 without an image
};

// Checks the header (the checksum unless the bytes were checked when they
// were read), the versions, the target and the fingerprint, every length,
// offset, tier and region; decodes the module's metadata.
[[nodiscard]] Result<LoadedArtifact, Error> read_artifact(const Config& config,
                                                          std::span<const std::uint8_t> bytes,
                                                          bool checksum_checked);

// The checksum covers the bytes from this position on.
inline constexpr std::size_t kChecksummedFrom = 20;

// Whether `bytes` start as an artifact and carry `checksum`, the XXH3-64 of
// their bytes from kChecksummedFrom on, computed by a reader as it took the
// bytes in.
bool artifact_carries_checksum(std::span<const std::uint8_t> bytes, std::uint64_t checksum);

// That XXH3-64 of `bytes` (0 for fewer bytes than an artifact header).
std::uint64_t artifact_checksum(std::span<const std::uint8_t> bytes);

// Writes the checksum of `bytes` into their header: the writer's last step,
// and how tests and fuzzers get changed bytes past the checksum.
void store_artifact_checksum(std::span<std::uint8_t> bytes);

}  // namespace kex::engine::internal
