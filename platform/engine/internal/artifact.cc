/*
 * Writes compiled modules as artifacts and reads them back. An artifact is a header (checksum,
 * versions, target, settings), the stripped module, names, offset lists and tiers, then
 * page-aligned regions for the code and for a ready-made image of the initial memory.
 * write_artifact plans the image, runs the same writers once to count and once to write, and
 * stores the checksum last. read_artifact goes from the header to compatibility, then the layout,
 * then the decoded module, against which it checks the lists. The layout is spelled out on both
 * sides, so put_artifact and the readers have to change together.
 */
#include "platform/engine/internal/artifact.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/engine/internal/byte_reader.h"
#include "platform/engine/internal/decoder.h"
#include "platform/engine/internal/leb128.h"
#include "platform/engine/internal/target.h"
#include "support/byte_writer.h"

namespace kex::engine::internal {
namespace {

constexpr char kMagic[8] = {'E', 'M', 'B', 'E', 'R', 'A', 'R', 'T'};
// The magic takes 8 bytes and the format version 4, so the checksum fills bytes 12 to 19.
constexpr std::size_t kChecksumOffset = 12;

// An artifact's buffer is reserved once, at its exact size (a ByteCount
// pass first), and every part is written straight into it from where it
// lies.
using kex::ByteCount;
// Out is a byte vector or a ByteCount. Both passes run the same template, which keeps the counted
// size equal to the written one.
template <class Out>
void put_raw(Out& out, std::span<const std::uint8_t> b) {
  kex::append_bytes(out, b);
}
template <class Out>
void put_zeros(Out& out, std::size_t n) {
  kex::append_zeros(out, n);
}
template <class Out>
void put_u32(Out& out, std::uint32_t v) {
  kex::append_u32_le(out, v);
}
template <class Out>
void put_u64(Out& out, std::uint64_t v) {
  kex::append_u64_le(out, v);
}
// A 32-bit length and then the bytes, as Cursor::bytes expects: three bytes of content take seven.
// The length has to fit in 32 bits.
template <class Out>
void put_bytes(Out& out, std::span<const std::uint8_t> b) {
  put_u32(out, static_cast<std::uint32_t>(b.size()));
  put_raw(out, b);
}
template <class Out>
void put_text(Out& out, std::string_view t) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}
template <class Out>
void put_list(Out& out, const std::vector<std::uint32_t>& list) {
  put_u32(out, static_cast<std::uint32_t>(list.size()));
  for (std::uint32_t v : list) put_u32(out, v);
}
// Bounds-checked reader over untrusted lengths. pos_ does not pass the end, so b_.size() - pos_
// cannot wrap, and a failed take leaves pos_ where it was. The what argument names the field in
// the error.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  Result<std::uint32_t, Error> u32(const char* what) {
    auto s = KEX_TRY(take(4, what));
    // Built by shifts, so the host's byte order does not matter: 01 02 00 00 gives 513.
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
    // Returns a view into the artifact, valid as long as the bytes behind the cursor.
    return take(n, what);
  }
  Result<std::string, Error> text(const char* what) {
    auto s = KEX_TRY(bytes(what));
    return std::string(s.begin(), s.end());
  }
  Result<std::vector<std::uint32_t>, Error> list(const char* what) {
    const std::uint32_t n = KEX_TRY(u32(what));
    // Checked before the reserve, so that a corrupt count cannot ask for gigabytes. The product is
    // taken in 64 bits: a count of 0x40000001 would wrap to 4 in 32.
    if (std::uint64_t{n} * 4 > b_.size() - pos_) return Err(Error::text(std::string("truncated ") + what));
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(KEX_TRY(u32(what)));
    return out;
  }
  Result<std::span<const std::uint8_t>, Error> take(std::size_t n, const char* what) {
    // Compares with what is left; pos_ + n could wrap for a huge n.
    if (n > b_.size() - pos_) return Err(Error::text(std::string("truncated ") + what));
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  bool at_end() const { return pos_ == b_.size(); }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Requires one offset per expected entry, each strictly below the image size. An empty image
// therefore goes only with an empty list.
Result<void, Error> check_offsets(const std::vector<std::uint32_t>& offsets, std::size_t expected,
                                  std::size_t image_size, const char* what) {
  if (offsets.size() != expected)
    return Err(Error::text(std::string(what) + " count does not match the module"));
  for (std::uint32_t o : offsets)
    if (o >= image_size) return Err(Error::text(std::string(what) + " offset outside the code"));
  return {};
}

// One setting's bytes: a byte for bool and the enumerations, eight bytes
// little-endian for a number.
void put_setting(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }
// The overload is picked by the field's type, and its width must match the take_setting overload
// for that type, or the settings after it are read from the wrong place.
void put_setting(std::vector<std::uint8_t>& out, OptLevel value) {
  out.push_back(static_cast<std::uint8_t>(value));
}
void put_setting(std::vector<std::uint8_t>& out, ProfilingStrategy value) {
  out.push_back(static_cast<std::uint8_t>(value));
}
void put_setting(std::vector<std::uint8_t>& out, std::uint64_t value) { put_u64(out, value); }

// A byte cast to the enumeration may match no enumerator; it then falls out of the switch and is
// refused. A new enumerator has to be added here before artifacts that use it can load.
bool is_value(OptLevel value) {
  switch (value) {
    case OptLevel::None:
    case OptLevel::Speed:
    case OptLevel::SpeedAndSize:
      return true;
  }
  return false;
}

bool is_value(ProfilingStrategy value) {
  switch (value) {
    case ProfilingStrategy::None:
    case ProfilingStrategy::JitDump:
      return true;
  }
  return false;
}

Result<void, Error> take_setting(Cursor& c, bool& value) {
  const std::uint8_t b = KEX_TRY(c.take(1, "settings"))[0];
  // A byte such as 2 is an error and does not count as true, so a bool has exactly one encoding
  // for each value.
  if (b > 1) return Err(Error::text("artifact settings hold an invalid value"));
  value = b == 1;
  return {};
}

// Stores the cast byte before checking it, so after an error the setting may hold an invalid
// value; decode_settings then returns the error and drops the whole Config.
template <class Enum>
Result<void, Error> take_enum_setting(Cursor& c, Enum& value) {
  value = static_cast<Enum>(KEX_TRY(c.take(1, "settings"))[0]);
  if (!is_value(value)) return Err(Error::text("artifact settings hold an invalid value"));
  return {};
}
Result<void, Error> take_setting(Cursor& c, OptLevel& value) { return take_enum_setting(c, value); }
Result<void, Error> take_setting(Cursor& c, ProfilingStrategy& value) { return take_enum_setting(c, value); }
Result<void, Error> take_setting(Cursor& c, std::uint64_t& value) {
  value = KEX_TRY(c.u64("settings"));
  return {};
}

// Turn a row's group into the path from a Config to the field: a row x in Features is reached as
// c.features.x.
#define KEX_CONFIG_MEMBER_Config(name) name
#define KEX_CONFIG_MEMBER_Features(name) features.name

std::vector<std::uint8_t> encode_settings(const Config& c) {
  std::vector<std::uint8_t> out;
// Expands to one put_setting per row, in the order of the rows. That order is part of the format,
// since nothing in the bytes names a field.
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding) \
  put_setting(out, c.KEX_CONFIG_MEMBER_##Group(name));
#include "platform/engine/config.def"
  return out;
}

Result<Config, Error> decode_settings(std::span<const std::uint8_t> bytes) {
  Config c;
  Cursor cursor(bytes);
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding) \
  KEX_TRY(take_setting(cursor, c.KEX_CONFIG_MEMBER_##Group(name)));
#include "platform/engine/config.def"
  // Too few bytes already failed as truncated in one of the reads; this catches extra ones.
  if (!cursor.at_end()) return Err(Error::text("artifact settings have the wrong size"));
  return c;
}

#undef KEX_CONFIG_MEMBER_Config
#undef KEX_CONFIG_MEMBER_Features

constexpr std::uint8_t kCustomSection = 0, kCodeSection = 10, kDataSection = 11, kDataCountSection = 12;
// Zero pages an image may hold beyond twice its segments' bytes.
constexpr std::uint64_t kSparseAllowance = 16 * kArtifactPage;

// A multiple of the page stays as it is in both; one byte past it, page_down returns to it and
// page_up moves to the next. Zero stays zero.
std::uint64_t page_down(std::uint64_t v) { return v / kArtifactPage * kArtifactPage; }
std::uint64_t page_up(std::uint64_t v) { return (v + kArtifactPage - 1) / kArtifactPage * kArtifactPage; }

template <class Out>
void put_data_segment(Out& out, const Module& m, const DataSegment& seg) {
  out.push_back(0);
  // Rebuilds the offset expression from its decoded form: 0x23 is global.get, 0x41 is i32.const
  // and 0x0B ends it.
  if (seg.offset.kind == ConstExpr::Kind::GlobalGet) {
    out.push_back(0x23);
    append_leb(out, seg.offset.bits);
  } else {
    out.push_back(0x41);
    // i32.const takes a signed operand, so an offset of 0x80000000 has to be encoded as
    // -2147483648.
    append_sleb(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(seg.offset.bits)));
  }
  out.push_back(0x0B);
  append_leb(out, seg.size);
  put_raw(out, m.bytes.subspan(seg.begin, seg.size));
}

// A section whose contents `write` appends: counted first, for the size.
template <class Out, class Write>
void put_section(Out& out, std::uint8_t id, Write write) {
  // write runs twice in each pass, so it must append the same bytes each time and have no other
  // effect.
  ByteCount size;
  write(size);
  out.push_back(id);
  append_leb(out, size.size());
  write(out);
}

// The module bytes an artifact keeps: every function body emptied (the code
// section becomes its count and that many zero sizes), custom sections and
// the data count dropped, and of the data segments only those after the
// first `imaged`, so that loading decodes metadata alone.
template <class Out>
void put_metadata(Out& out, std::span<const std::uint8_t> wasm, const Module& m, std::size_t imaged) {
  // The magic and version of the module. The reads below are dereferenced unchecked, so wasm must
  // be the bytes that module was successfully decoded from.
  put_raw(out, wasm.first(8));
  ByteReader r(wasm.subspan(8), 8);
  while (!r.at_end()) {
    // start is at the section's id and content is past its size field. With the id at 8 and a
    // one-byte size of 5, content is 10 and an unchanged section copies 7 bytes.
    const std::size_t start = 8 + r.position();
    const std::uint8_t id = *r.u8("section id");
    const std::uint32_t size = *r.u32("section size");
    const std::size_t content = 8 + r.position();
    (void)r.bytes(size, "section");
    switch (id) {
      case kCustomSection:
      case kDataCountSection:
        break;
      case kCodeSection:
        put_section(out, kCodeSection, [&](auto& section) {
          // Three functions give the content 03 00 00 00: the count, then a zero size for each.
          // The count stays in step with the function section, which is copied unchanged.
          append_leb(section, m.bodies.size());
          put_zeros(section, m.bodies.size());
        });
        break;
      case kDataSection:
        // With no segment left over the section is dropped entirely.
        if (imaged == m.data.size()) break;
        put_section(out, kDataSection, [&](auto& section) {
          append_leb(section, m.data.size() - imaged);
          for (std::size_t k = imaged; k < m.data.size(); ++k) put_data_segment(section, m, m.data[k]);
        });
        break;
      default:
        put_raw(out, wasm.subspan(start, content + size - start));
    }
  }
}

// The bytes of `image`: the zeros the caller appended, with the imaged
// segments copied over them in order from the module's bytes.
void put_data_image(std::vector<std::uint8_t>& out, const Module& m, const DataImage& image) {
  // The image starts at the current end of out. Bytes that no segment covers stay zero, and where
  // segments overlap the later one wins, as it does when they are applied at instantiation.
  const std::size_t at = out.size();
  put_zeros(out, image.size);
  for (std::size_t j = 0; j < image.segments; ++j) {
    const DataSegment& seg = m.data[j];
    // An empty segment may lie outside the image: it writes nothing.
    if (seg.size == 0) continue;
    // An offset 16 above image.address lands 16 bytes into the image. lay_out_data_image has made
    // sure that the segment fits there.
    std::memcpy(out.data() + at + (static_cast<std::uint32_t>(seg.offset.bits) - image.address),
                m.bytes.data() + seg.begin, seg.size);
  }
}
// Counting needs only the size, which must be what the vector overload appends.
void put_data_image(ByteCount& out, const Module&, const DataImage& image) { out.add(image.size); }

// The parts of an artifact that take work to make, made once for both the
// measuring and the writing pass.
struct Prepared {
  std::uint64_t fingerprint = 0;
  std::vector<std::uint8_t> settings;
  // A view, so the bytes behind it must outlive both passes.
  std::span<const std::uint8_t> names;
  // Written ahead of the metadata as its length, so it has to be measured before put_artifact
  // runs.
  std::size_t metadata_size = 0;
};

template <class Out>
void put_artifact(Out& out, const Prepared& prepared, std::span<const std::uint8_t> wasm,
                  const Module& module, const ArtifactCode& code, const DataImage& image) {
  put_raw(out, std::span(reinterpret_cast<const std::uint8_t*>(kMagic), 8));
  put_u32(out, kArtifactFormatVersion);
  put_u64(out, 0);  // the checksum, once every byte after it is written
  put_text(out, kEngineVersion);
  put_text(out, code_generator_version());
  put_text(out, code_target());
  put_u64(out, prepared.fingerprint);
  put_bytes(out, prepared.settings);
  put_u32(out, static_cast<std::uint32_t>(prepared.metadata_size));
  put_metadata(out, wasm, module, image.segments);
  put_bytes(out, prepared.names);
  put_list(out, code.function_offsets);
  put_list(out, code.stub_offsets);
  put_list(out, code.trampoline_offsets);
  // A count and one byte per tier, the same shape as put_bytes, which is how read_artifact takes
  // it.
  put_u32(out, static_cast<std::uint32_t>(code.function_tiers.size()));
  for (Tier tier : code.function_tiers) out.push_back(static_cast<std::uint8_t>(tier));
  // Five 8-byte fields follow before the padding: with 100 bytes written so far they end at 140,
  // and the code starts at page_up(140). read_artifact recomputes this position and refuses any
  // other, so a field added here has to be counted too.
  const std::uint64_t code_position = page_up(out.size() + 5 * 8);
  // Without an image the position is zero, which check_image insists on.
  const std::uint64_t image_position = image.size == 0 ? 0 : page_up(code_position + code.image.size());
  put_u64(out, code_position);
  put_u64(out, code.image.size());
  put_u64(out, image.address);
  put_u64(out, image_position);
  put_u64(out, image.size);
  put_zeros(out, code_position - out.size());
  put_raw(out, code.image);
  if (image.size != 0) {
    put_zeros(out, image_position - out.size());
    put_data_image(out, module, image);
  }
}

bool is_tier(Tier tier) {
  switch (tier) {
    case Tier::Baseline:
    case Tier::Optimized:
      return true;
  }
  return false;
}

// expected is the number of function offsets, already checked against the module, so each defined
// function gets exactly one tier.
Result<std::vector<Tier>, Error> decode_tiers(std::span<const std::uint8_t> bytes, std::size_t expected) {
  if (bytes.size() != expected) return Err(Error::text("function tier count does not match the module"));
  std::vector<Tier> tiers(bytes.size());
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    tiers[k] = static_cast<Tier>(bytes[k]);
    if (!is_tier(tiers[k])) return Err(Error::text("artifact holds an unknown function tier"));
  }
  return tiers;
}

Result<ArtifactRegion, Error> take_region(Cursor& c, const char* what) {
  ArtifactRegion region;
  region.position = KEX_TRY(c.u64(what));
  region.size = KEX_TRY(c.u64(what));
  return region;
}

// Demands the exact position the writer would have chosen, so a region cannot overlap the fields
// before it or leave a larger gap. The position is tested against the end first, which keeps the
// subtraction from wrapping.
Result<std::span<const std::uint8_t>, Error> region_bytes(std::span<const std::uint8_t> bytes,
                                                          ArtifactRegion region,
                                                          std::uint64_t expected_position, const char* what) {
  if (region.position != expected_position || region.position > bytes.size() ||
      region.size > bytes.size() - region.position)
    return Err(Error::text(std::string(what) + " lies outside the artifact"));
  return bytes.subspan(region.position, region.size);
}

// The data image must lie in the initial memory of a memory the module
// defines, in whole pages.
Result<void, Error> check_image(const Module& m, std::uint64_t address, ArtifactRegion region) {
  // An absent image has one valid form, with address, position and size all zero.
  if (region.size == 0) {
    if (address != 0 || region.position != 0) return Err(Error::text("artifact data image is malformed"));
    return {};
  }
  // The address is bounded before it is subtracted, so the last comparison cannot wrap. With one
  // 64 KiB page of memory and an address of 61440, at most 4096 bytes fit.
  if (m.imported_memories != 0 || m.memories.size() != 1 || address % kArtifactPage != 0 ||
      region.size % kArtifactPage != 0 || address > std::uint64_t{m.memories[0].min} * 65536 ||
      region.size > std::uint64_t{m.memories[0].min} * 65536 - address)
    return Err(Error::text("artifact data image does not fit the module's memory"));
  return {};
}

}  // namespace

// Hashes from kChecksummedFrom to the end. That start must lie past the stored sum, or storing it
// would change what is hashed. Input too short to reach it gives 0.
std::uint64_t artifact_checksum(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kChecksummedFrom) return 0;
  return XXH3_64bits(bytes.data() + kChecksummedFrom, bytes.size() - kChecksummedFrom);
}

void store_artifact_checksum(std::span<std::uint8_t> bytes) {
  const std::uint64_t sum = artifact_checksum(bytes);
  // Low byte first, as put_u64 writes it. The buffer must reach past byte 19.
  for (int i = 0; i < 8; ++i) bytes[kChecksumOffset + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// Compares the stored sum with one the caller already has and does no hashing itself. The length
// is tested first, so the magic and the sum can be read.
bool artifact_carries_checksum(std::span<const std::uint8_t> bytes, std::uint64_t checksum) {
  if (bytes.size() < kChecksummedFrom || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
  std::uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= std::uint64_t{bytes[kChecksumOffset + i]} << (8 * i);
  return stored == checksum;
}

Result<ArtifactHeader, Error> read_artifact_header(std::span<const std::uint8_t> bytes, bool check_checksum) {
  if (bytes.size() < kChecksummedFrom || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return Err(Error::text("not an ember artifact"));
  Cursor c(bytes.subspan(8));
  // Tested before the checksum and the other fields, whose layout depends on it; an artifact of
  // another format is thus reported by its version and not as corrupt.
  const std::uint32_t version = KEX_TRY(c.u32("format version"));
  if (version != kArtifactFormatVersion)
    return Err(Error::text("artifact format version " + std::to_string(version) + " is not " +
                           std::to_string(kArtifactFormatVersion)));
  // Steps over the field; its value is compared through artifact_carries_checksum.
  KEX_TRY(c.u64("checksum"));
  if (check_checksum && !artifact_carries_checksum(bytes, artifact_checksum(bytes)))
    return Err(Error::text("artifact checksum mismatch"));
  ArtifactHeader header;
  header.engine_version = KEX_TRY(c.text("engine version"));
  header.code_generator_version = KEX_TRY(c.text("code generator version"));
  header.target = KEX_TRY(c.text("target"));
  header.fingerprint = KEX_TRY(c.u64("configuration fingerprint"));
  const auto settings = KEX_TRY(c.bytes("settings"));
  header.settings = KEX_TRY(decode_settings(settings));
  // The cursor started after the magic, so 8 is added to make this an index into the whole
  // artifact.
  header.body = 8 + c.position();
  return header;
}

// Chooses the longest run of leading segments that can be laid out ahead of time. It stops at the
// first that does not qualify and does not skip it, because segments apply in order and a later
// one may overwrite an earlier one.
DataImage lay_out_data_image(const Module& m, std::uint64_t dense_image_size) {
  DataImage image;
  // Only a memory the module defines itself has contents and a minimum size known here.
  if (m.imported_memories != 0 || m.memories.size() != 1) return image;
  const std::uint64_t memory_size = std::uint64_t{m.memories[0].min} * 65536;
  std::uint64_t low = 0, high = 0, held = 0;
  std::size_t k = 0;
  for (; k < m.data.size(); ++k) {
    const DataSegment& seg = m.data[k];
    // An offset taken from a global is not known until instantiation.
    if (seg.offset.kind != ConstExpr::Kind::I32) break;
    const std::uint64_t start = static_cast<std::uint32_t>(seg.offset.bits);
    // A segment past the initial memory stays in the metadata, so that instantiation deals with
    // it. The sum is 64-bit: 0xFFFFFFF0 plus 32 gives 0x100000010 and does not wrap to 16.
    if (start + seg.size > memory_size) break;
    // An empty segment in bounds counts as imaged but does not stretch the range.
    if (seg.size == 0) continue;
    // Until a segment with bytes is held, low is a mere placeholder; taking the minimum with its 0
    // would stretch the image down to address 0.
    const std::uint64_t new_low = held == 0 ? page_down(start) : std::min(low, page_down(start));
    const std::uint64_t new_high = std::max(high, page_up(start + seg.size));
    // The first limit caps the whole range, the second its share of zeros: with 100 bytes held and
    // 100 more to add, the range may span 400 bytes plus the sparse allowance.
    if (new_high - new_low > dense_image_size ||
        new_high - new_low > 2 * (held + seg.size) + kSparseAllowance)
      break;
    low = new_low;
    high = new_high;
    held += seg.size;
  }
  image.segments = k;
  // The leading segments may all be empty; they are still left out of the metadata, with no image
  // in their place.
  if (held == 0) return image;
  image.address = low;
  image.size = high - low;
  return image;
}

// Each fingerprinted setting by its name and its artifact bytes.
std::uint64_t config_fingerprint(const Config& c) {
  std::vector<std::uint8_t> fingerprinted;
  auto add = [&](std::string_view name, auto value) {
    fingerprinted.insert(fingerprinted.end(), name.begin(), name.end());
    // Separates the name from the value's bytes, so a row x in Features adds "Features.x=" and
    // then its encoding.
    fingerprinted.push_back('=');
    put_setting(fingerprinted, value);
  };
#define KEX_CONFIG_MEMBER_Config(name) name
#define KEX_CONFIG_MEMBER_Features(name) features.name
#define KEX_CONFIG_BINDING_Fingerprinted(name, value) add(name, value);
// Recorded rows expand to nothing: they are kept in the artifact's settings, but a difference in
// them does not stop it from loading.
#define KEX_CONFIG_BINDING_Recorded(name, value)
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding) \
  KEX_CONFIG_BINDING_##Binding(#Group "." #name, c.KEX_CONFIG_MEMBER_##Group(name))
#include "platform/engine/config.def"
#undef KEX_CONFIG_BINDING_Fingerprinted
#undef KEX_CONFIG_BINDING_Recorded
#undef KEX_CONFIG_MEMBER_Config
#undef KEX_CONFIG_MEMBER_Features
  // The seed is fixed because the result is stored and compared by later processes. Renaming or
  // reordering fingerprinted rows changes it and so invalidates existing artifacts.
  return XXH64(fingerprinted.data(), fingerprinted.size(), 0);
}

std::vector<std::uint8_t> write_artifact(const Config& config, std::span<const std::uint8_t> wasm,
                                         const Module& module, const ArtifactCode& code) {
  const DataImage image = lay_out_data_image(module, config.dense_image_size);
  Prepared prepared{config_fingerprint(config), encode_settings(config), custom_section(wasm, "name")};
  ByteCount metadata;
  // Must use the same image.segments as put_artifact, or the length written would not match the
  // metadata that follows.
  put_metadata(metadata, wasm, module, image.segments);
  prepared.metadata_size = metadata.size();
  ByteCount size;
  put_artifact(size, prepared, wasm, module, code, image);
  std::vector<std::uint8_t> out;
  // The exact size is reserved, so the writing pass does not reallocate.
  out.reserve(size.size());
  put_artifact(out, prepared, wasm, module, code, image);
  // Comes last because the sum covers the bytes written after it.
  store_artifact_checksum(out);
  return out;
}

// Passing checksum_checked as true skips the hashing here, so the caller must already have
// compared the checksum.
Result<LoadedArtifact, Error> read_artifact(const Config& config, std::span<const std::uint8_t> bytes,
                                            bool checksum_checked) {
  const ArtifactHeader header = KEX_TRY(read_artifact_header(bytes, !checksum_checked));
  auto mismatch = [](const char* what, const std::string& found, const std::string& expected) {
    // The found text comes from the artifact and may be of any length, so at most 64 characters
    // are quoted.
    return Err(Error::text(std::string(what) + " mismatch: artifact has \"" + found.substr(0, 64) +
                           "\", this engine \"" + expected + "\""));
  };
  if (header.engine_version != kEngineVersion)
    return mismatch("engine version", header.engine_version, kEngineVersion);
  if (header.code_generator_version != code_generator_version())
    return mismatch("code generator version", header.code_generator_version, code_generator_version());
  if (header.target != code_target()) return mismatch("target", header.target, code_target());
  if (header.fingerprint != config_fingerprint(config))
    return Err(Error::text("artifact was compiled with a different configuration"));

  Cursor c(bytes.subspan(header.body));
  auto wasm = KEX_TRY(c.bytes("module"));
  auto names = KEX_TRY(c.bytes("names"));
  auto functions = KEX_TRY(c.list("function offsets"));
  auto stubs = KEX_TRY(c.list("stub offsets"));
  auto trampolines = KEX_TRY(c.list("trampoline offsets"));
  auto tier_bytes = KEX_TRY(c.bytes("function tiers"));
  const ArtifactRegion code_region = KEX_TRY(take_region(c, "code region"));
  const std::uint64_t image_address = KEX_TRY(c.u64("data image address"));
  const ArtifactRegion image_region = KEX_TRY(take_region(c, "data image region"));
  // All five region fields have been read by now, so this is the end the writer rounded up from to
  // place the code.
  const std::uint64_t body_end = header.body + c.position();
  auto image = KEX_TRY(region_bytes(bytes, code_region, page_up(body_end), "code"));
  const std::uint64_t code_end = code_region.position + code_region.size;
  // Called for its check alone. A region of size zero is left to check_image.
  if (image_region.size != 0) KEX_TRY(region_bytes(bytes, image_region, page_up(code_end), "data image"));
  // The last region must end exactly at the last byte, so appended data is refused.
  if (bytes.size() != (image_region.size != 0 ? image_region.position + image_region.size : code_end))
    return Err(Error::text("trailing bytes after the artifact"));

  // Decodes with the reader's features, after the fingerprint comparison above has accepted its
  // configuration.
  auto module = decode_module(wasm, config.features);
  if (!module) return Err(std::move(module).error().context("artifact module metadata"));
  LoadedArtifact loaded{std::move(*module), {}, code_region, names, image_address, image_region};
  // The local module has been moved from, so the checks below go through loaded.
  const Module& m = loaded.module;
  // func_types counts imported functions too: with 5 entries and 2 imports there must be 3
  // function offsets and 2 stubs. Trampolines go by type, one for each.
  KEX_TRY(check_offsets(functions, m.func_types.size() - m.imported_funcs, image.size(), "function"));
  KEX_TRY(check_offsets(stubs, m.imported_funcs, image.size(), "stub"));
  KEX_TRY(check_offsets(trampolines, m.types.size(), image.size(), "trampoline"));
  auto tiers = KEX_TRY(decode_tiers(tier_bytes, functions.size()));
  KEX_TRY(check_image(m, image_address, image_region));
  loaded.code =
      ArtifactCode{std::move(functions), std::move(stubs), std::move(trampolines), std::move(tiers), image};
  return loaded;
}

}  // namespace kex::engine::internal
