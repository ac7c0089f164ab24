#include "platform/engine/internal/artifact.h"

#include <xxhash.h>

#include <cstring>
#include <string>

#include "platform/engine/internal/byte_reader.h"
#include "platform/engine/internal/decoder.h"
#include "platform/engine/internal/target.h"

namespace kex::engine::internal {
namespace {

constexpr char kMagic[8] = {'E', 'M', 'B', 'E', 'R', 'A', 'R', 'T'};
constexpr std::size_t kChecksumOffset = 12;
constexpr std::size_t kHeaderFixed = 20;

void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
void put_text(std::vector<std::uint8_t>& out, std::string_view t) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}
void put_list(std::vector<std::uint8_t>& out, const std::vector<std::uint32_t>& list) {
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (std::uint32_t v : list) put_u32(out, v);
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  Result<std::uint32_t, Error> u32(const char* what) {
    auto s = KEX_TRY(take(4, what));
    return std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 | std::uint32_t{s[2]} << 16 |
           std::uint32_t{s[3]} << 24;
  }
  Result<std::uint64_t, Error> u64(const char* what) {
    const std::uint64_t lo = KEX_TRY(u32(what));
    const std::uint64_t hi = KEX_TRY(u32(what));
    return lo | hi << 32;
  }
  Result<std::span<const std::uint8_t>, Error> bytes(const char* what) {
    const std::uint32_t n = KEX_TRY(u32(what));
    return take(n, what);
  }
  Result<std::string, Error> text(const char* what) {
    auto s = KEX_TRY(bytes(what));
    return std::string(s.begin(), s.end());
  }
  Result<std::vector<std::uint32_t>, Error> list(const char* what) {
    const std::uint32_t n = KEX_TRY(u32(what));
    if (std::uint64_t{n} * 4 > b_.size() - pos_) return Err(Error::text(std::string("truncated ") + what));
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(KEX_TRY(u32(what)));
    return out;
  }
  Result<std::span<const std::uint8_t>, Error> take(std::size_t n, const char* what) {
    if (n > b_.size() - pos_) return Err(Error::text(std::string("truncated ") + what));
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Result<void, Error> expect_text(Cursor& c, const char* what, const std::string& expected) {
  std::string found = KEX_TRY(c.text(what));
  if (found != expected)
    return Err(Error::text(std::string(what) + " mismatch: artifact has \"" + found.substr(0, 64) +
                           "\", this engine \"" + expected + "\""));
  return {};
}

Result<void, Error> check_offsets(const std::vector<std::uint32_t>& offsets, std::size_t expected,
                                  std::size_t image_size, const char* what) {
  if (offsets.size() != expected)
    return Err(Error::text(std::string(what) + " count does not match the module"));
  for (std::uint32_t o : offsets)
    if (o >= image_size) return Err(Error::text(std::string(what) + " offset outside the code"));
  return {};
}

constexpr std::size_t kSettingsSize = 8 + 11 + 8;

std::vector<std::uint8_t> encode_settings(const Config& c) {
  const Features& f = c.features;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(c.opt_level),
                                   c.nan_canonicalization,
                                   c.egraph_optimization,
                                   static_cast<std::uint8_t>(c.profiling),
                                   c.parallel_compilation,
                                   c.copy_on_write,
                                   c.on_demand_instances,
                                   0};
  for (bool b : {f.reference_types, f.multi_value, f.bulk_memory, f.simd, f.threads, f.multi_memory,
                 f.memory64, f.sign_extension, f.saturating_float_to_int, f.tail_call, f.exceptions})
    out.push_back(b);
  put_u64(out, c.max_native_stack);
  return out;
}

Result<Config, Error> decode_settings(std::span<const std::uint8_t> b) {
  if (b.size() != kSettingsSize) return Err(Error::text("artifact settings have the wrong size"));
  for (std::size_t i = 0; i < 19; ++i)
    if (b[i] > (i == 0 ? 2 : 1)) return Err(Error::text("artifact settings hold an invalid value"));
  Config c;
  c.opt_level = static_cast<OptLevel>(b[0]);
  c.nan_canonicalization = b[1];
  c.egraph_optimization = b[2];
  c.profiling = static_cast<ProfilingStrategy>(b[3]);
  c.parallel_compilation = b[4];
  c.copy_on_write = b[5];
  c.on_demand_instances = b[6];
  Features& f = c.features;
  bool* flags[] = {&f.reference_types,
                   &f.multi_value,
                   &f.bulk_memory,
                   &f.simd,
                   &f.threads,
                   &f.multi_memory,
                   &f.memory64,
                   &f.sign_extension,
                   &f.saturating_float_to_int,
                   &f.tail_call,
                   &f.exceptions};
  for (std::size_t i = 0; i < 11; ++i) *flags[i] = b[8 + i];
  c.max_native_stack = 0;
  for (int i = 0; i < 8; ++i) c.max_native_stack |= std::uint64_t{b[19 + i]} << (8 * i);
  return c;
}

}  // namespace

Result<Config, Error> read_artifact_settings(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderFixed || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return Err(Error::text("not an ember artifact"));
  Cursor c(bytes.subspan(8));
  const std::uint32_t version = KEX_TRY(c.u32("format version"));
  if (version != kArtifactFormatVersion)
    return Err(Error::text("artifact format version " + std::to_string(version) + " is not " +
                           std::to_string(kArtifactFormatVersion)));
  const std::uint64_t checksum = KEX_TRY(c.u64("checksum"));
  if (checksum != XXH3_64bits(bytes.data() + kHeaderFixed, bytes.size() - kHeaderFixed))
    return Err(Error::text("artifact checksum mismatch"));
  KEX_TRY(c.text("engine version"));
  KEX_TRY(c.text("code generator version"));
  KEX_TRY(c.text("target"));
  KEX_TRY(c.u64("configuration fingerprint"));
  return decode_settings(KEX_TRY(c.bytes("settings")));
}

std::vector<std::uint8_t> metadata_bytes(std::span<const std::uint8_t> wasm) {
  std::vector<std::uint8_t> out(wasm.begin(), wasm.begin() + 8);
  ByteReader r(wasm.subspan(8), 8);
  while (!r.at_end()) {
    const std::size_t start = 8 + r.position();
    const std::uint8_t id = *r.u8("section id");
    const std::uint32_t size = *r.u32("section size");
    const std::size_t content = 8 + r.position();
    (void)r.bytes(size, "section");
    if (id != 10) {
      out.insert(out.end(), wasm.begin() + start, wasm.begin() + content + size);
      continue;
    }
    ByteReader code(wasm.subspan(content, size), content);
    const std::uint32_t count = *code.u32("function bodies");
    std::vector<std::uint8_t> section;
    put_leb(section, count);
    section.resize(section.size() + count, 0);
    out.push_back(10);
    put_leb(out, section.size());
    out.insert(out.end(), section.begin(), section.end());
  }
  return out;
}

std::uint64_t config_fingerprint(const Config& c) {
  const Features& f = c.features;
  std::string s = "opt=" + std::to_string(static_cast<int>(c.opt_level)) +
                  ";nan=" + std::to_string(c.nan_canonicalization) +
                  ";features=" + std::to_string(f.reference_types) + std::to_string(f.multi_value) +
                  std::to_string(f.bulk_memory) + std::to_string(f.simd) + std::to_string(f.threads) +
                  std::to_string(f.multi_memory) + std::to_string(f.memory64) +
                  std::to_string(f.sign_extension) + std::to_string(f.saturating_float_to_int) +
                  std::to_string(f.tail_call) + std::to_string(f.exceptions);
  return XXH64(s.data(), s.size(), 0);
}

std::vector<std::uint8_t> write_artifact(const Config& config, std::span<const std::uint8_t> wasm,
                                         const ArtifactCode& code) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  put_u32(out, kArtifactFormatVersion);
  put_u64(out, 0);
  put_text(out, kEngineVersion);
  put_text(out, code_generator_version());
  put_text(out, code_target());
  put_u64(out, config_fingerprint(config));
  put_bytes(out, encode_settings(config));
  put_bytes(out, wasm);
  put_list(out, code.function_offsets);
  put_list(out, code.stub_offsets);
  put_list(out, code.trampoline_offsets);
  put_bytes(out, code.image);
  const std::uint64_t sum = XXH3_64bits(out.data() + kHeaderFixed, out.size() - kHeaderFixed);
  for (int i = 0; i < 8; ++i) out[kChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return out;
}

Result<LoadedArtifact, Error> read_artifact(const Config& config, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderFixed || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return Err(Error::text("not an ember artifact"));
  Cursor c(bytes.subspan(8));
  const std::uint32_t version = KEX_TRY(c.u32("format version"));
  if (version != kArtifactFormatVersion)
    return Err(Error::text("artifact format version " + std::to_string(version) + " is not " +
                           std::to_string(kArtifactFormatVersion)));
  const std::uint64_t checksum = KEX_TRY(c.u64("checksum"));
  if (checksum != XXH3_64bits(bytes.data() + kHeaderFixed, bytes.size() - kHeaderFixed))
    return Err(Error::text("artifact checksum mismatch"));
  KEX_TRY(expect_text(c, "engine version", kEngineVersion));
  KEX_TRY(expect_text(c, "code generator version", code_generator_version()));
  KEX_TRY(expect_text(c, "target", code_target()));
  const std::uint64_t fingerprint = KEX_TRY(c.u64("configuration fingerprint"));
  if (fingerprint != config_fingerprint(config))
    return Err(Error::text("artifact was compiled with a different configuration"));
  KEX_TRY(c.bytes("settings"));
  auto wasm = KEX_TRY(c.bytes("module"));
  auto functions = KEX_TRY(c.list("function offsets"));
  auto stubs = KEX_TRY(c.list("stub offsets"));
  auto trampolines = KEX_TRY(c.list("trampoline offsets"));
  auto image = KEX_TRY(c.bytes("code"));
  if (!c.at_end()) return Err(Error::text("trailing bytes after the artifact"));

  auto module = decode_module(wasm, config.features);
  if (!module) return Err(std::move(module).error().context("artifact module metadata"));
  LoadedArtifact loaded{std::move(*module), {}};
  const Module& m = loaded.module;
  KEX_TRY(check_offsets(functions, m.func_types.size() - m.imported_funcs, image.size(), "function"));
  KEX_TRY(check_offsets(stubs, m.imported_funcs, image.size(), "stub"));
  KEX_TRY(check_offsets(trampolines, m.types.size(), image.size(), "trampoline"));
  loaded.code = ArtifactCode{std::move(functions), std::move(stubs), std::move(trampolines), image};
  return loaded;
}

}  // namespace kex::engine::internal
