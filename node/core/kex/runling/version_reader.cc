/*
 * Extracts the version record from runtime code and returns it re-encoded, without executing
 * anything. Code is decompressed if it carries the prefix, parsed into a module, and searched for
 * custom sections by name. The API section is decoded before the version section, since the core
 * API version found there decides how many fields to read. Nothing is kept between calls: stages
 * hand on Results, and runtime_version_from_code turns a failure into text naming the stage it
 * came from.
 */
#include "node/core/kex/runling/version_reader.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/tarno.h"

namespace kex_runling {
namespace {

using kc_executor_common::RuntimeBlob;
using kc_executor_common::RuntimeBuildError;

constexpr std::size_t kApiEntrySize = 12;

// Lets a unique_ptr own the context, so the early error returns in decompress_code free it too.
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

bool has_compression_prefix(std::span<const std::uint8_t> code) {
  // The size test must come first: std::equal reads as many bytes from the code as the prefix has.
  return code.size() >= kCompressionPrefix.size() &&
         std::equal(kCompressionPrefix.begin(), kCompressionPrefix.end(), code.begin());
}

// Grows the output by doubling, but never past `cap` bytes of storage.
void grow_output(Bytes& out, std::size_t cap) {
  // From 3000 bytes the target is 6000, from 0 it is 4096, and with a cap of 1001 both become
  // 1001. The caller calls this only below the cap, so the buffer really grows each time.
  const std::size_t target = std::min(cap, std::max<std::size_t>(out.size() * 2, 4096));
  out.reserve(target);  // exact: resize alone may double the capacity past the cap
  out.resize(target);
}

template <class I>
tarno::DecodeResult<ApiEntry> decode_api_entry(I& in) {
  auto id = tarno::decode_array<8>(in);
  if (!id) return kex::Err(std::move(id).error());
  auto version = tarno::decode_u32(in);
  if (!version) return kex::Err(std::move(version).error());
  return ApiEntry{*id, *version};
}

// Fields 1 to 8 of the "runtime_version" payload; the last two only as far
// as the core API version calls for them.
tarno::DecodeResult<EmbeddedRuntimeVersion> decode_version_section(
    std::span<const std::uint8_t> payload, std::optional<std::uint32_t> core_from_apis) {
  tarno::SliceInput in(payload);
  EmbeddedRuntimeVersion v;
  v.first_name = KEX_TRY(tarno::decode_string(in));
  v.second_name = KEX_TRY(tarno::decode_string(in));
  v.first_number = KEX_TRY(tarno::decode_u32(in));
  v.second_number = KEX_TRY(tarno::decode_u32(in));
  v.third_number = KEX_TRY(tarno::decode_u32(in));
  v.apis = KEX_TRY(tarno::decode_seq<ApiEntry>(in, [](auto& i) { return decode_api_entry(i); }));
  // The record's own list is the fallback both when there is no API section and when that section
  // does not name the core API.
  const std::optional<std::uint32_t> core = core_from_apis ? core_from_apis : core_api_version(v.apis);
  // Without a core version, or with one below 3, the struct's defaults 1 and 0 stand. Version 3
  // reads the u32 but leaves final_byte at 0. Bytes left over after the last wanted field are not
  // an error.
  if (core && *core >= 3) v.fourth_number = KEX_TRY(tarno::decode_u32(in));
  if (core && *core >= 4) v.final_byte = KEX_TRY(tarno::decode_u8(in));
  return v;
}

}  // namespace

std::string_view debug(DecompressionError error) {
  return error == DecompressionError::PossibleBomb ? "PossibleBomb" : "Invalid";
}

kex::Result<Bytes, std::string> EmbeddedVersionReader::read_version(
    std::span<const std::uint8_t> code, kp_externalities::Externalities& scratch) {
  return runtime_version_from_code(code, scratch);
}

kex::Result<Bytes, std::string> runtime_version_from_code(std::span<const std::uint8_t> code,
                                                          kp_externalities::Externalities&) {
  auto blob = blob_from_maybe_compressed(code);
  if (!blob) return kex::Err("Failed to read the KEX runtime blob: " + blob.error().debug());
  auto version = read_embedded_version(*blob);
  if (!version)
    return kex::Err("Failed to read the static section from the KEX blob: " + version.error().debug());
  // The read succeeded but found no section: the outer Result is fine and the inner optional is
  // empty, so this case needs its own text.
  if (!*version) return kex::Err(std::string("runtime version section is not found"));
  return encode_runtime_version(**version);
}

kex::Result<RuntimeBlob, RuntimeBuildError> blob_from_maybe_compressed(std::span<const std::uint8_t> code) {
  auto decompressed = decompress_code(code, kCodeDecompressionLimit);
  if (!decompressed) {
    return kex::Err(
        RuntimeBuildError::other("Decompression error: " + std::string(debug(decompressed.error()))));
  }
  if (*decompressed) return RuntimeBlob::from_code(**decompressed);
  return RuntimeBlob::from_code(code);
}

kex::Result<std::optional<Bytes>, DecompressionError> decompress_code(std::span<const std::uint8_t> code,
                                                                      std::size_t limit) {
  // An empty optional is a success that means "not compressed"; the caller then parses the
  // original bytes.
  if (!has_compression_prefix(code)) return std::optional<Bytes>();
  const std::span<const std::uint8_t> stream = code.subspan(kCompressionPrefix.size());
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
  if (!context) return kex::Err(DecompressionError::Invalid);

  // Reading stops once limit + 1 bytes are out: one byte over tells a bomb.
  const std::size_t cap = limit + 1;
  Bytes out;
  // The compressed size is only a first guess at the output size; the loop grows the buffer when
  // it fills up.
  out.reserve(std::min(stream.size(), cap));
  out.resize(out.capacity());
  std::size_t produced = 0;
  ZSTD_inBuffer input{stream.data(), stream.size(), 0};
  while (true) {
    if (produced == out.size()) {
      // A full buffer at the cap ends the loop even if the stream has more to give. With limit 999
      // and 1000 bytes of data, cap is 1000, produced reaches 1000, and the check after the loop
      // reports PossibleBomb.
      if (out.size() == cap) break;
      grow_output(out, cap);
    }
    ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
    const std::size_t hint = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(hint)) return kex::Err(DecompressionError::Invalid);
    produced += output.pos;
    const bool input_done = input.pos == input.size;
    // A hint of 0 marks the end of one frame only. If input is left, the loop goes on and decodes
    // it as a further frame into the same buffer.
    if (hint == 0 && input_done) break;  // the last frame is complete
    // All input taken, room left, frame unfinished: the stream is cut short.
    if (input_done && output.pos < output.size) return kex::Err(DecompressionError::Invalid);
  }
  if (produced > limit) return kex::Err(DecompressionError::PossibleBomb);
  out.resize(produced);
  return std::optional<Bytes>(std::move(out));
}

kex::Result<std::optional<EmbeddedRuntimeVersion>, RuntimeBuildError> read_embedded_version(
    const RuntimeBlob& blob) {
  const auto version_section = find_custom_section(blob.module(), "runtime_version");
  if (!version_section) return std::optional<EmbeddedRuntimeVersion>();
  std::optional<std::vector<ApiEntry>> apis;
  std::optional<std::uint32_t> core;
  if (const auto apis_section = find_custom_section(blob.module(), "runtime_apis")) {
    // A clipped API section fails the whole read, even if the version section would decode by
    // itself.
    apis = KEX_TRY(decode_runtime_apis(*apis_section));
    core = core_api_version(*apis);
  }
  auto decoded = decode_version_section(*version_section, core);
  // The decoder's own error is dropped for this fixed text, so callers cannot tell which field
  // failed.
  if (!decoded) return kex::Err(RuntimeBuildError::instantiation("failed to decode version section"));
  // An API section that is present but empty still replaces the record's list, with an empty one.
  // This comes last because decoding has just filled apis from the record.
  if (apis) decoded->apis = std::move(*apis);
  return std::optional<EmbeddedRuntimeVersion>(std::move(decoded).value());
}

std::optional<std::span<const std::uint8_t>> find_custom_section(const corvex_wasm::Module& module,
                                                                 std::string_view name) {
  for (const corvex_wasm::Section& section : module.sections) {
    const auto* custom = std::get_if<corvex_wasm::CustomSection>(&section);
    // The span points into the module's own payload, so it is valid only while the module lives
    // and its sections stay unchanged.
    if (custom != nullptr && custom->name == name) return std::span<const std::uint8_t>(custom->payload);
  }
  return std::nullopt;
}

kex::Result<std::vector<ApiEntry>, RuntimeBuildError> decode_runtime_apis(
    std::span<const std::uint8_t> payload) {
  // 24 bytes give two entries; 25 leave a remainder of 1 and are refused. An empty payload passes
  // and gives an empty list.
  if (payload.size() % kApiEntrySize != 0) {
    return kex::Err(RuntimeBuildError::other("a clipped runtime api info declaration"));
  }
  std::vector<ApiEntry> apis;
  apis.reserve(payload.size() / kApiEntrySize);
  for (std::size_t at = 0; at < payload.size(); at += kApiEntrySize) {
    ApiEntry entry;
    std::memcpy(entry.id.data(), payload.data() + at, entry.id.size());
    // Least significant byte first, whatever the host's byte order: 00 01 00 00 gives 256. The OR
    // relies on version starting at 0.
    for (std::size_t i = 0; i < 4; ++i)
      entry.version |= static_cast<std::uint32_t>(payload[at + 8 + i]) << (8 * i);
    apis.push_back(entry);
  }
  return apis;
}

std::optional<std::uint32_t> core_api_version(std::span<const ApiEntry> apis) {
  for (const ApiEntry& entry : apis) {
    if (entry.id == kCoreApiId) return entry.version;
  }
  return std::nullopt;
}

Bytes encode_runtime_version(const EmbeddedRuntimeVersion& v) {
  auto text_size = [](const std::string& s) {
    return tarno::compact_u32_size(static_cast<std::uint32_t>(s.size())) + s.size();
  };
  // For names of 3 and 4 characters and one API entry this is 4 + 5 + 12 + 1 + 12 + 4 + 1 = 39
  // bytes. Keep it in step with the fields written below.
  const std::size_t size = text_size(v.first_name) + text_size(v.second_name) + 3 * 4 +
                           tarno::compact_u32_size(static_cast<std::uint32_t>(v.apis.size())) +
                           v.apis.size() * kApiEntrySize + 4 + 1;
  tarno::Output out;
  out.reserve(size);
  tarno::encode_string(out, v.first_name);
  tarno::encode_string(out, v.second_name);
  tarno::encode_u32(out, v.first_number);
  tarno::encode_u32(out, v.second_number);
  tarno::encode_u32(out, v.third_number);
  tarno::encode_length(out, v.apis.size());
  for (const ApiEntry& entry : v.apis) {
    tarno::encode_raw(out, entry.id);
    tarno::encode_u32(out, entry.version);
  }
  // The last two fields are written even when the section had none, so the reader of the result
  // need not know the core API version.
  tarno::encode_u32(out, v.fourth_number);
  tarno::encode_u8(out, v.final_byte);
  return out;
}

}  // namespace kex_runling
