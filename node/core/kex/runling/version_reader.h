// The embedded runtime version reader: the version record that a runtime's
// code carries in its custom sections "runtime_version" and "runtime_apis",
// read without running the code. The execution worker registers it as the
// reader of ReadRuntimeVersionExt, so that the runtime-version host function
// answers validation code that asks about some code.
//
// Road: runtime_version_from_code -> blob_from_maybe_compressed
// (decompress_code, then RuntimeBlob::from_code) -> read_embedded_version
// (find_custom_section, decode_runtime_apis, core_api_version) -> the record's
// TARNO encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/executor/common/error.h"
#include "client/executor/common/runtime_blob.h"
#include "primitives/externalities/extensions.h"
#include "support/result.h"
#include "wasm/module.h"

namespace kex_runling {

using Bytes = std::vector<std::uint8_t>;

// Code that begins with these 8 bytes is one zstd stream after them.
inline constexpr std::array<std::uint8_t, 8> kCompressionPrefix = {0x52, 0xBC, 0x53, 0x76,
                                                                   0x46, 0xDB, 0x8E, 0x05};
// The most bytes a compressed code may expand to (50 MiB).
inline constexpr std::size_t kCodeDecompressionLimit = 52428800;
// The identifier of the core API, whose version decides the record's last
// two fields.
inline constexpr std::array<std::uint8_t, 8> kCoreApiId = {0xDF, 0x6A, 0xCB, 0x68, 0x99, 0x07, 0x60, 0x9B};

enum class DecompressionError : std::uint8_t {
  PossibleBomb,  // the output exceeds the limit
  Invalid,       // the stream cannot be decoded
};
// "PossibleBomb" or "Invalid".
std::string_view debug(DecompressionError error);

// One entry of an API list: 8 identifier bytes and a u32 version, 12 bytes
// in the sections.
struct ApiEntry {
  std::array<std::uint8_t, 8> id{};
  std::uint32_t version = 0;
  bool operator==(const ApiEntry&) const = default;
};

// The version record, in its encoding order.
struct EmbeddedRuntimeVersion {
  std::string first_name;
  std::string second_name;
  std::uint32_t first_number = 0;
  std::uint32_t second_number = 0;
  std::uint32_t third_number = 0;
  std::vector<ApiEntry> apis;
  std::uint32_t fourth_number = 1;  // in the section only from core API version 3
  std::uint8_t final_byte = 0;      // in the section only from core API version 4
  bool operator==(const EmbeddedRuntimeVersion&) const = default;
};

// The reader of ReadRuntimeVersionExt: runtime_version_from_code.
class EmbeddedVersionReader final : public kp_externalities::RuntimeVersionReader {
 public:
  kex::Result<Bytes, std::string> read_version(std::span<const std::uint8_t> code,
                                               kp_externalities::Externalities& scratch) override;
};

// The TARNO encoding of the code's version record, all eight fields, or:
// "Failed to read the KEX runtime blob: {:?}" (the build error's debug form),
// "Failed to read the static section from the KEX blob: {:?}", or "runtime
// version section is not found". `scratch` is not used.
kex::Result<Bytes, std::string> runtime_version_from_code(std::span<const std::uint8_t> code,
                                                          kp_externalities::Externalities& scratch);

// The code decompressed (limit kCodeDecompressionLimit) when it carries the
// prefix, then parsed. A decompression failure is Other "Decompression error:
// PossibleBomb" or "... Invalid"; a parse failure is RuntimeBlob's.
kex::Result<kc_executor_common::RuntimeBlob, kc_executor_common::RuntimeBuildError>
blob_from_maybe_compressed(std::span<const std::uint8_t> code);

// The decompressed bytes when `code` begins with the prefix (exactly `limit`
// bytes of output are accepted), or nothing when it does not (code shorter
// than 8 bytes included): the code itself is then to be parsed. At most
// limit + 1 bytes of output are ever held.
kex::Result<std::optional<Bytes>, DecompressionError> decompress_code(std::span<const std::uint8_t> code,
                                                                      std::size_t limit);

// The record, or nothing when there is no "runtime_version" section. A
// "runtime_apis" section, when present, decides the core API version and
// replaces the record's own API list. Errors: Other "a clipped runtime api
// info declaration"; Instantiation "failed to decode version section".
kex::Result<std::optional<EmbeddedRuntimeVersion>, kc_executor_common::RuntimeBuildError>
read_embedded_version(const kc_executor_common::RuntimeBlob& blob);

// The payload of the first custom section named `name` (compared byte for
// byte), in file order.
std::optional<std::span<const std::uint8_t>> find_custom_section(const corvex_wasm::Module& module,
                                                                 std::string_view name);

// Consecutive 12-byte entries; a shorter last piece is Other "a clipped
// runtime api info declaration".
kex::Result<std::vector<ApiEntry>, kc_executor_common::RuntimeBuildError> decode_runtime_apis(
    std::span<const std::uint8_t> payload);

// The version of the first entry naming the core API.
std::optional<std::uint32_t> core_api_version(std::span<const ApiEntry> apis);

// The record's encoding: texts with compact lengths, u32s little-endian, the
// API list with a compact count; sized in advance.
Bytes encode_runtime_version(const EmbeddedRuntimeVersion& version);

}  // namespace kex_runling
