/*
 * Checks the version reader on wasm modules assembled in memory, so the sections' contents are
 * known exactly. Helpers build API entries, version payloads with fixed names and numbers, custom
 * sections and compressed code. Two of them run the reader: read goes the whole way to encoded
 * bytes or error text, while embedded stops at the decoded record. The cases cover which section
 * decides the core API version, the wording of errors, and the decompression limit at its edge.
 */
#include "node/core/kex/runling/version_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "codec/tarno.h"
#include "primitives/externalities/scratch_externalities.h"
#include "wasm/test_support.h"

namespace kex_runling {
namespace {

using corvex_wasm::testing::concat;
using corvex_wasm::testing::leb;
using corvex_wasm::testing::module_of;
using corvex_wasm::testing::section;

Bytes custom_section(std::string_view name, const Bytes& payload) {
  // Section id 0 is wasm's custom section; its contents start with the name's length and the name,
  // and the rest is the payload.
  return section(0, concat({leb(name.size()), Bytes(name.begin(), name.end()), payload}));
}

Bytes api(std::array<std::uint8_t, 8> id, std::uint32_t version) {
  Bytes out(id.begin(), id.end());
  // Must yield the 12-byte layout that decode_runtime_apis takes apart by hand, as the same bytes
  // serve in both sections.
  tarno::encode_u32(out, version);
  return out;
}
const std::array<std::uint8_t, 8> kOtherApi = {1, 2, 3, 4, 5, 6, 7, 8};

// Fields 1 to 6, then whatever `tail` holds.
Bytes version_payload(const std::vector<Bytes>& apis, const Bytes& tail) {
  Bytes out;
  tarno::encode_string(out, "kex");
  tarno::encode_string(out, "node");
  tarno::encode_u32(out, 10);
  tarno::encode_u32(out, 20);
  tarno::encode_u32(out, 30);
  tarno::encode_length(out, apis.size());
  for (const Bytes& a : apis) out.insert(out.end(), a.begin(), a.end());
  // The tail stands in the place of the last two fields, so a test can supply both, one, none or
  // too few bytes.
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

EmbeddedRuntimeVersion expected_version(std::vector<ApiEntry> apis, std::uint32_t fourth,
                                        std::uint8_t final_byte) {
  return EmbeddedRuntimeVersion{"kex", "node", 10, 20, 30, std::move(apis), fourth, final_byte};
}

Bytes compress(const Bytes& code) {
  Bytes out(ZSTD_compressBound(code.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), code.data(), code.size(), 1);
  // ZSTD_compress reports failure through its returned size, so n must be checked before it is
  // used to trim the buffer.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  out.insert(out.begin(), kCompressionPrefix.begin(), kCompressionPrefix.end());
  return out;
}

kex::Result<Bytes, std::string> read(const Bytes& code) {
  kp_externalities::ScratchExternalities scratch;
  return runtime_version_from_code(code, scratch);
}

kex::Result<std::optional<EmbeddedRuntimeVersion>, kc_executor_common::RuntimeBuildError> embedded(
    const Bytes& code) {
  auto blob = blob_from_maybe_compressed(code);
  // The next line dereferences the blob, so this helper is only for code that decompresses and
  // parses.
  EXPECT_TRUE(blob.has_value());
  return read_embedded_version(*blob);
}

// Core API 3 calls for the u32 7 but not for the final byte: 0xEE stays unread and final_byte
// keeps its default 0.
TEST(VersionReader, VersionSectionAloneWithCoreApi3) {
  const Bytes code = module_of({custom_section(
      "runtime_version", version_payload({api(kCoreApiId, 3)}, concat({{7, 0, 0, 0}, {0xEE}})))});
  auto version = embedded(code);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(**version, expected_version({ApiEntry{kCoreApiId, 3}}, 7, 0));
  // The encoding holds all eight fields.
  EXPECT_EQ(*read(code), encode_runtime_version(**version));
  // In order: "kex" and "node" with a length byte each, three u32s, the API count, one entry, the
  // fourth number and the final byte, which is written although the section did not supply it.
  EXPECT_EQ(encode_runtime_version(**version).size(), 4u + 5 + 12 + 1 + 12 + 4 + 1);
}

// The record's own list names no core API, so alone it would leave 9 and 0x42 unread. Core API 4
// from the other section makes both be read, and that section's two entries replace the single one
// in the record.
TEST(VersionReader, TheApisSectionDecidesAndReplaces) {
  const Bytes code = module_of({
      custom_section("runtime_version", version_payload({api(kOtherApi, 1)}, {9, 0, 0, 0, 0x42})),
      custom_section("runtime_apis", concat({api(kOtherApi, 2), api(kCoreApiId, 4)})),
  });
  auto version = embedded(code);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(**version, expected_version({ApiEntry{kOtherApi, 2}, ApiEntry{kCoreApiId, 4}}, 9, 0x42));
}

TEST(VersionReader, WithoutACoreApiTheLastFieldsAreDefaults) {
  const Bytes code =
      module_of({custom_section("runtime_version", version_payload({api(kOtherApi, 5)}, {1, 2, 3}))});
  EXPECT_EQ(**embedded(code), expected_version({ApiEntry{kOtherApi, 5}}, 1, 0));
}

TEST(VersionReader, OnlyTheFirstVersionSectionCounts) {
  const Bytes code = module_of({
      custom_section("runtime_version", version_payload({}, {})),
      custom_section("runtime_version", Bytes{0xFF}),
  });
  EXPECT_EQ(**embedded(code), expected_version({}, 1, 0));
}

TEST(VersionReader, RuntimeApisPayloads) {
  const Bytes two = concat({api(kOtherApi, 1), api(kCoreApiId, 2)});
  EXPECT_EQ(decode_runtime_apis(two)->size(), 2u);
  EXPECT_TRUE(decode_runtime_apis({})->empty());
  EXPECT_EQ(core_api_version(*decode_runtime_apis(two)), 2u);
  Bytes clipped = two;
  // 25 bytes: two whole entries and one byte over.
  clipped.push_back(0);
  EXPECT_EQ(decode_runtime_apis(clipped).error().debug(),
            "Other(\"a clipped runtime api info declaration\")");

  // The version section here is sound; the clipped API section alone makes the read fail.
  const Bytes code = module_of(
      {custom_section("runtime_version", version_payload({}, {})), custom_section("runtime_apis", clipped)});
  EXPECT_EQ(read(code).error(),
            "Failed to read the static section from the KEX blob: Other(\"a clipped runtime api info "
            "declaration\")");
}

TEST(VersionReader, ErrorTexts) {
  EXPECT_EQ(read(module_of({})).error(), "runtime version section is not found");
  // The apis section is not looked at without a version section.
  EXPECT_EQ(read(module_of({custom_section("runtime_apis", Bytes{1})})).error(),
            "runtime version section is not found");
  // Two bytes end long before the three numbers, so decoding runs out of input.
  EXPECT_EQ(read(module_of({custom_section("runtime_version", Bytes{0x0C, 'k'})})).error(),
            "Failed to read the static section from the KEX blob: Instantiation(\"failed to decode version "
            "section\")");
  // Core API 4 asks for a final byte the section lacks.
  EXPECT_EQ(read(module_of({custom_section("runtime_version",
                                           version_payload({api(kCoreApiId, 4)}, {1, 0, 0, 0}))}))
                .error(),
            "Failed to read the static section from the KEX blob: Instantiation(\"failed to decode version "
            "section\")");

  const std::string blob_error = "Failed to read the KEX runtime blob: Other(\"";
  // One byte short of the prefix, so this counts as plain code and reaches the module parser. Only
  // the fixed start of the message is compared, as the rest is the parser's own wording.
  const Bytes seven(kCompressionPrefix.begin(), kCompressionPrefix.begin() + 7);
  EXPECT_EQ(read(seven).error().rfind(blob_error + "cannot deserialize module: ", 0), 0u)
      << read(seven).error();
  Bytes corrupt(kCompressionPrefix.begin(), kCompressionPrefix.end());
  corrupt.insert(corrupt.end(), {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x12});
  EXPECT_EQ(read(corrupt).error(), blob_error + "Decompression error: Invalid\")");
  Bytes cut = compress(module_of({custom_section("runtime_version", version_payload({}, {}))}));
  // Here the frame is still unfinished when the input runs out with room left in the buffer, which
  // decompress_code has to detect by itself.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(read(cut).error(), blob_error + "Decompression error: Invalid\")");
}

TEST(VersionReader, UncompressedCodeIsParsedUnchanged) {
  const Bytes code = module_of({custom_section("runtime_version", version_payload({}, {}))});
  EXPECT_FALSE(decompress_code(code, kCodeDecompressionLimit)->has_value());
  EXPECT_FALSE(
      decompress_code(Bytes(kCompressionPrefix.begin(), kCompressionPrefix.begin() + 7), 100)->has_value());
  // Compressed and plain forms of one module must give the same encoding.
  EXPECT_EQ(*read(compress(code)), *read(code));
}

TEST(VersionReader, DecompressionLimit) {
  const Bytes data(1000, 0x61);
  const Bytes compressed = compress(data);
  // With limit 1000 the buffer may hold 1001 bytes; 1000 are produced and accepted. With limit 999
  // the same data fills the 1000-byte cap, one over the limit.
  EXPECT_EQ(**decompress_code(compressed, 1000), data);
  EXPECT_EQ(decompress_code(compressed, 999).error(), DecompressionError::PossibleBomb);
  // Even limit 0 leaves one byte of room, so an empty frame can complete. The result is a present
  // but empty vector, not the empty optional that means uncompressed.
  EXPECT_EQ(**decompress_code(compress({}), 0), Bytes{});
}

// A module of exactly `size` bytes: one custom section of padding.
Bytes module_of_size(std::size_t size) {
  // The overhead is 17 bytes. It holds only while the section's LEB128 length takes four bytes,
  // that is from 2,097,152 to 268,435,455; the size check below catches other sizes.
  const std::size_t payload = size - 8 - 1 - 4 - 4;  // header, id, 4-byte size, name "pad"
  Bytes code = module_of({custom_section("pad", Bytes(payload, 0))});
  EXPECT_EQ(code.size(), size);
  return code;
}

TEST(VersionReader, CompressedCodeAtTheLimitAndOneByteOver) {
  // At exactly the limit the error comes from the later section search, which shows that
  // decompression and parsing went through: the padding module has no version section. One byte
  // more fails in decompression already.
  EXPECT_EQ(read(compress(module_of_size(kCodeDecompressionLimit))).error(),
            "runtime version section is not found");
  EXPECT_EQ(read(compress(module_of_size(kCodeDecompressionLimit + 1))).error(),
            "Failed to read the KEX runtime blob: Other(\"Decompression error: PossibleBomb\")");
}

}  // namespace
}  // namespace kex_runling
