/*
 * Turns the preparation messages into bytes and back, and into debug text. Encoders write fields
 * in a fixed order with no field names, so each decoder must read the same fields in the same
 * order. Replies start with a result byte, 0 for success and 1 for an error, and both reply types
 * share one error encoding. Large byte fields take a separate path: the decoders first find them
 * as spans in the input, then the public overloads either copy them or keep the input's buffer.
 * Decode failures gather context at each level, from the innermost field outwards.
 */
#include "node/core/kex/common/prepare_messages.h"

#include "support/debug.h"
#include "support/overloaded.h"

namespace kex_common {
namespace {

using namespace prepare_error;
using kex::debug_quote;
using tarno::context;
using tarno::DecodeResult;
using tarno::Error;
using tarno::Output;
using tarno::SliceInput;

using kex::Overloaded;

// Size estimates for the one reservation each encoder makes.
constexpr std::size_t kOptionByte = 1;
// The string's bytes plus 4 for its length prefix. These sizes feed only reserve calls, so a wrong
// estimate costs a reallocation or some spare memory, never a wrong message.
std::size_t text_size(const std::string& s) { return s.size() + 4; }
std::size_t option_text_size(const std::optional<std::string>& s) {
  return kOptionByte + (s ? text_size(*s) : 0);
}
// An option byte and two 64-bit counters, an option byte and the 64-bit max_rss, then the 64-bit
// peak: 1 + 16 + 1 + 8 + 8 = 34, with both options present.
constexpr std::size_t kMemoryStatsSize = kOptionByte + 16 + kOptionByte + 8 + 8;

// The leading 1 is the variant byte. The last lambda takes every alternative not named before it
// and needs a `text` member, so a new alternative of another shape fails to compile until it gets
// its own case. For JobDied with err "x" the result is 1 + (1 + 4) + 4 = 10.
std::size_t prepare_error_size(const PrepareError& e) {
  return 1 + std::visit(Overloaded{
                            [](const TimedOut&) -> std::size_t { return 0; },
                            [](const OutOfMemory&) -> std::size_t { return 0; },
                            [](const RenameTmpFile& v) {
                              return text_size(v.err) + option_text_size(v.src) + option_text_size(v.dest);
                            },
                            [](const JobDied& v) { return text_size(v.err) + 4; },
                            [](const auto& v) { return text_size(v.text); },
                        },
                        e);
}

// The lambda adapts encode_string to the element encoder that encode_option expects;
// decode_optional_string is its counterpart, and the two must stay paired.
void encode_optional_string(Output& out, const std::optional<std::string>& s) {
  tarno::encode_option(out, s, [](Output& o, const std::string& v) { tarno::encode_string(o, v); });
}

DecodeResult<std::optional<std::string>> decode_optional_string(SliceInput& in) {
  return tarno::decode_option<std::string>(in, [](SliceInput& i) { return tarno::decode_string(i); });
}

// A one-string variant of PrepareError: the string wrapped in `ctx`.
template <class V>
DecodeResult<PrepareError> string_variant(SliceInput& in, const char* ctx) {
  // A failed read returns from here with `ctx` attached, so no variant is built from a partly read
  // string.
  auto s = KEX_TRY(context(tarno::decode_string(in), ctx));
  return PrepareError(V{std::move(s)});
}

std::string debug_optional_string(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quote(*s) + ")" : std::string("None");
}

// Resident goes first, then allocated. Both are plain 64-bit values, so swapping them on one side
// only would still decode, with the two numbers silently exchanged.
void encode_memory_allocation_stats(Output& out, const MemoryAllocationStats& s) {
  tarno::encode_u64(out, s.resident);
  tarno::encode_u64(out, s.allocated);
}

DecodeResult<MemoryAllocationStats> decode_memory_allocation_stats(SliceInput& in) {
  MemoryAllocationStats s;
  s.resident = KEX_TRY(context(tarno::decode_u64(in), "Could not decode `MemoryAllocationStats::resident`"));
  s.allocated =
      KEX_TRY(context(tarno::decode_u64(in), "Could not decode `MemoryAllocationStats::allocated`"));
  return s;
}

// Err(e): the result byte 1, then the error.
Output encode_error_reply(const PrepareError& e) {
  Output out;
  out.reserve(1 + prepare_error_size(e));
  out.push_back(1);
  encode_prepare_error(out, e);
  return out;
}

}  // namespace

// Only Compilation is tested for; any other value prints as Prechecking.
std::string_view debug(PrepareJobKind kind) {
  return kind == PrepareJobKind::Compilation ? "Compilation" : "Prechecking";
}

std::string MemoryAllocationStats::debug() const {
  return kex::debug_record("MemoryAllocationStats", {{"resident", std::to_string(resident)},
                                                     {"allocated", std::to_string(allocated)}});
}

// An absent tracker record is passed on as nullopt, so the nested debug() is called only when
// there is a value to format.
std::string MemoryStats::debug() const {
  return kex::debug_record(
      "MemoryStats",
      {{"memory_tracker_stats",
        kex::debug_option(memory_tracker_stats ? std::optional<std::string>(memory_tracker_stats->debug())
                                               : std::nullopt)},
       {"max_rss", kex::debug_value(max_rss)},
       {"peak_tracked_alloc", std::to_string(peak_tracked_alloc)}});
}

std::string PrepareStats::debug() const {
  return kex::debug_record("PrepareStats", {{"cpu_time_elapsed", cpu_time_elapsed.debug()},
                                            {"memory_stats", memory_stats.debug()}});
}

std::string ForgelingSuccess::debug() const {
  return kex::debug_record("ForgelingSuccess",
                           {{"checksum", debug_quote(checksum)}, {"stats", stats.debug()}});
}

// The record is printed as "JobResponse", the same name the decode errors for this type use.
std::string PrepareJobResponse::debug() const {
  // The artifact can be tens of megabytes: its debug form gives the length only.
  return kex::debug_record(
      "JobResponse",
      {{"artifact",
        kex::debug_tuple("CompiledArtifact", {"<" + std::to_string(artifact.bytes.size()) + " bytes>"})},
       {"memory_stats", memory_stats.debug()}});
}

// Every alternative has its own lambda and there is no generic one, so adding an alternative to
// PrepareError stops this from compiling until its text form is written.
std::string debug(const PrepareError& e) {
  return std::visit(
      Overloaded{
          [](const Prevalidation& v) { return kex::debug_tuple("Prevalidation", {debug_quote(v.text)}); },
          [](const Preparation& v) { return kex::debug_tuple("Preparation", {debug_quote(v.text)}); },
          [](const RuntimeConstruction& v) {
            return kex::debug_tuple("RuntimeConstruction", {debug_quote(v.text)});
          },
          [](const JobError& v) { return kex::debug_tuple("JobError", {debug_quote(v.text)}); },
          [](const TimedOut&) { return std::string("TimedOut"); },
          [](const IoErr& v) { return kex::debug_tuple("IoErr", {debug_quote(v.text)}); },
          [](const CreateTmpFile& v) { return kex::debug_tuple("CreateTmpFile", {debug_quote(v.text)}); },
          [](const RenameTmpFile& v) {
            return kex::debug_record("RenameTmpFile", {{"err", debug_quote(v.err)},
                                                       {"src", debug_optional_string(v.src)},
                                                       {"dest", debug_optional_string(v.dest)}});
          },
          [](const OutOfMemory&) { return std::string("OutOfMemory"); },
          [](const ClearWorkerDir& v) { return kex::debug_tuple("ClearWorkerDir", {debug_quote(v.text)}); },
          [](const JobDied& v) {
            return kex::debug_record("JobDied",
                                     {{"err", debug_quote(v.err)}, {"job_pid", std::to_string(v.job_pid)}});
          },
          [](const Kernel& v) { return kex::debug_tuple("Kernel", {debug_quote(v.text)}); },
      },
      e);
}

std::string debug(const HostReply& r) {
  if (const auto* ok = std::get_if<ForgelingSuccess>(&r)) return kex::debug_tuple("Ok", {ok->debug()});
  return kex::debug_tuple("Err", {debug(std::get<PrepareError>(r))});
}

std::string debug(const JobReply& r) {
  if (const auto* ok = std::get_if<PrepareJobResponse>(&r)) return kex::debug_tuple("Ok", {ok->debug()});
  return kex::debug_tuple("Err", {debug(std::get<PrepareError>(r))});
}

void encode_prepare_error(Output& out, const PrepareError& e) {
  // The position in the PrepareError variant is the byte on the wire: TimedOut is 4, JobDied is
  // 10. Reordering the alternatives, or inserting one before the end, changes the meaning of the
  // bytes for any peer built with the old order.
  out.push_back(static_cast<std::uint8_t>(e.index()));
  // TimedOut and OutOfMemory have no payload, so the variant byte is their whole encoding. The two
  // alternatives with several fields are spelled out, and the generic lambda writes the single
  // `text` of the others.
  std::visit(Overloaded{
                 [](const TimedOut&) {},
                 [](const OutOfMemory&) {},
                 [&](const RenameTmpFile& v) {
                   tarno::encode_string(out, v.err);
                   encode_optional_string(out, v.src);
                   encode_optional_string(out, v.dest);
                 },
                 [&](const JobDied& v) {
                   tarno::encode_string(out, v.err);
                   tarno::encode_i32(out, v.job_pid);
                 },
                 [&](const auto& v) { tarno::encode_string(out, v.text); },
             },
             e);
}

// The case numbers repeat the variant's order by hand and the compiler does not compare them. When
// an alternative is added, its index needs a case here as well, or its messages end in the default
// branch.
DecodeResult<PrepareError> decode_prepare_error(SliceInput& in) {
  auto index = KEX_TRY(
      tarno::decode_variant_index(in, "Could not decode `PrepareError`, failed to read variant byte"));
  switch (index) {
    case 0:
      return string_variant<Prevalidation>(in, "Could not decode `PrepareError::Prevalidation.0`");
    case 1:
      return string_variant<Preparation>(in, "Could not decode `PrepareError::Preparation.0`");
    case 2:
      return string_variant<RuntimeConstruction>(in,
                                                 "Could not decode `PrepareError::RuntimeConstruction.0`");
    case 3:
      return string_variant<JobError>(in, "Could not decode `PrepareError::JobError.0`");
    case 4:
      return PrepareError(TimedOut{});
    case 5:
      return string_variant<IoErr>(in, "Could not decode `PrepareError::IoErr.0`");
    case 6:
      return string_variant<CreateTmpFile>(in, "Could not decode `PrepareError::CreateTmpFile.0`");
    // The fields are read in the order encode_prepare_error writes them: err, src, dest. The two
    // paths are optional, so each starts with its own option byte.
    case 7: {
      RenameTmpFile v;
      v.err =
          KEX_TRY(context(tarno::decode_string(in), "Could not decode `PrepareError::RenameTmpFile::err`"));
      v.src =
          KEX_TRY(context(decode_optional_string(in), "Could not decode `PrepareError::RenameTmpFile::src`"));
      v.dest = KEX_TRY(
          context(decode_optional_string(in), "Could not decode `PrepareError::RenameTmpFile::dest`"));
      return PrepareError(std::move(v));
    }
    case 8:
      return PrepareError(OutOfMemory{});
    case 9:
      return string_variant<ClearWorkerDir>(in, "Could not decode `PrepareError::ClearWorkerDir.0`");
    case 10: {
      JobDied v;
      v.err = KEX_TRY(context(tarno::decode_string(in), "Could not decode `PrepareError::JobDied::err`"));
      v.job_pid =
          KEX_TRY(context(tarno::decode_i32(in), "Could not decode `PrepareError::JobDied::job_pid`"));
      return PrepareError(std::move(v));
    }
    case 11:
      return string_variant<Kernel>(in, "Could not decode `PrepareError::Kernel.0`");
    // Reached for 12 and above, the first index past Kernel. The payload's shape is unknown then,
    // so nothing more is read.
    default:
      return kex::Err(Error("Could not decode `PrepareError`, variant doesn't exist"));
  }
}

// The two options take a varying number of bytes, so a reader can find peak_tracked_alloc only
// after decoding both of them.
void encode_memory_stats(Output& out, const MemoryStats& m) {
  tarno::encode_option(out, m.memory_tracker_stats, encode_memory_allocation_stats);
  tarno::encode_option(out, m.max_rss, [](Output& o, std::int64_t v) { tarno::encode_i64(o, v); });
  tarno::encode_u64(out, m.peak_tracked_alloc);
}

// Mirrors encode_memory_stats. It reads from the shared input and leaves it just after the peak,
// which lets it serve inside both the host reply and the job reply.
DecodeResult<MemoryStats> decode_memory_stats(SliceInput& in) {
  MemoryStats m;
  m.memory_tracker_stats =
      KEX_TRY(context(tarno::decode_option<MemoryAllocationStats>(in, decode_memory_allocation_stats),
                      "Could not decode `MemoryStats::memory_tracker_stats`"));
  m.max_rss = KEX_TRY(
      context(tarno::decode_option<std::int64_t>(in, [](SliceInput& i) { return tarno::decode_i64(i); }),
              "Could not decode `MemoryStats::max_rss`"));
  m.peak_tracked_alloc =
      KEX_TRY(context(tarno::decode_u64(in), "Could not decode `MemoryStats::peak_tracked_alloc`"));
  return m;
}

Output encode_kex_prep_data(const KexPrepData& d) {
  Output out;
  // In field order: the code with 4 bytes for its length, the 32-byte hash, the parameters' own
  // hint, 12 for the duration and 1 for the kind. With the code counted in full, appending it
  // should not make the buffer grow step by step.
  out.reserve(d.code.size() + 4 + 32 + encoded_size_hint(d.executor_params) + 12 + 1);
  tarno::encode_bytes(out, d.code);
  // Written without a length, since the hash is always 32 bytes and the decoder asks for exactly
  // that many.
  tarno::encode_raw(out, d.code_hash);
  encode_executor_params(out, d.executor_params);
  tarno::encode_duration(out, d.prep_timeout);
  out.push_back(static_cast<std::uint8_t>(d.prep_kind));
  return out;
}

namespace {

// KexPrepData with its code left in the input: the span of the code's bytes.
struct PrepDataView {
  // `rest.code` stays empty until one of the public overloads fills it from the span.
  KexPrepData rest;
  // Points into the body given to decode_prep_data_view, so it is usable only while that buffer is
  // alive and unchanged.
  std::span<const std::uint8_t> code;
};

// Does all the parsing for both decode_kex_prep_data overloads, so they accept the same input and
// report the same errors. They differ only in how the code leaves the body.
DecodeResult<PrepDataView> decode_prep_data_view(std::span<const std::uint8_t> body) {
  SliceInput in(body);
  PrepDataView v;
  v.code = KEX_TRY(context(tarno::decode_byte_slice(in), "Could not decode `KexPrepData::code`"));
  KexPrepData& d = v.rest;
  // Two contexts are added because the hash is a wrapper with one unnamed field: the inner text
  // names that field, the outer one names the place in KexPrepData.
  d.code_hash =
      KEX_TRY(context(context(tarno::decode_array<32>(in), "Could not decode `ValidationCodeHash.0`"),
                      "Could not decode `KexPrepData::code_hash`"));
  d.executor_params = KEX_TRY(
      context(kex_primitives::decode_executor_params(in), "Could not decode `KexPrepData::executor_params`"));
  d.prep_timeout =
      KEX_TRY(context(tarno::decode_duration(in), "Could not decode `KexPrepData::prep_timeout`"));
  // A lambda gives KEX_TRY its own function to return from, so either failure inside it, a missing
  // byte or an unknown value, still passes through the prep_kind context below.
  auto kind = [&]() -> DecodeResult<PrepareJobKind> {
    auto b = KEX_TRY(
        tarno::decode_variant_index(in, "Could not decode `PrepareJobKind`, failed to read variant byte"));
    // Must come before the cast: 0 is Compilation and 1 is Prechecking, while a cast of 2 would
    // yield a value that is no enumerator.
    if (b > 1) return kex::Err(Error("Could not decode `PrepareJobKind`, variant doesn't exist"));
    return static_cast<PrepareJobKind>(b);
  };
  d.prep_kind = KEX_TRY(context(kind(), "Could not decode `KexPrepData::prep_kind`"));
  return v;
}

}  // namespace

// Copies the code out, so the result does not depend on the caller's buffer afterwards.
DecodeResult<KexPrepData> decode_kex_prep_data(std::span<const std::uint8_t> body) {
  auto view = KEX_TRY(decode_prep_data_view(body));
  view.rest.code.assign(view.code.begin(), view.code.end());
  return std::move(view.rest);
}

DecodeResult<KexPrepData> decode_kex_prep_data(std::vector<std::uint8_t>&& body) {
  // `body` has a name and is therefore passed as an lvalue: parsing only looks at it, and the
  // buffer is still intact for the next step.
  auto view = KEX_TRY(decode_prep_data_view(body));
  // Has to follow the parsing, as it gives the buffer away. Neither `body` nor `view.code` should
  // be used after this line.
  view.rest.code = tarno::keep_only(std::move(body), view.code);
  // A member of a local is not moved implicitly on return; without std::move the whole record,
  // code included, would be copied.
  return std::move(view.rest);
}

Output encode_host_reply(const HostReply& r) {
  Output out;
  if (const auto* ok = std::get_if<ForgelingSuccess>(&r)) {
    // For a checksum of 64 digits this is 1 + 68 + 12 + 34 = 115 bytes.
    out.reserve(1 + text_size(ok->checksum) + 12 + kMemoryStatsSize);
    // The success byte, matching the 1 in encode_error_reply; decode_host_reply relies on it to
    // choose between its two decoders.
    out.push_back(0);
    tarno::encode_string(out, ok->checksum);
    tarno::encode_duration(out, ok->stats.cpu_time_elapsed);
    encode_memory_stats(out, ok->stats.memory_stats);
    return out;
  }
  return encode_error_reply(std::get<PrepareError>(r));
}

DecodeResult<HostReply> decode_host_reply(std::span<const std::uint8_t> body) {
  // Passed to decode_result as the decoder for success, with decode_prepare_error for the other
  // outcome. Both continue from the same input, right after the result byte.
  auto success = [](SliceInput& in) -> DecodeResult<ForgelingSuccess> {
    ForgelingSuccess s;
    s.checksum = KEX_TRY(context(tarno::decode_string(in), "Could not decode `ForgelingSuccess::checksum`"));
    // Nested so that an error in either field first gets its PrepareStats context and then,
    // outside, the one for ForgelingSuccess::stats.
    auto stats = [&]() -> DecodeResult<PrepareStats> {
      PrepareStats p;
      p.cpu_time_elapsed =
          KEX_TRY(context(tarno::decode_duration(in), "Could not decode `PrepareStats::cpu_time_elapsed`"));
      p.memory_stats =
          KEX_TRY(context(decode_memory_stats(in), "Could not decode `PrepareStats::memory_stats`"));
      return p;
    };
    s.stats = KEX_TRY(context(stats(), "Could not decode `ForgelingSuccess::stats`"));
    return s;
  };
  SliceInput in(body);
  return tarno::decode_result<HostReply>(in, success, decode_prepare_error);
}

Output encode_job_reply(const JobReply& r) {
  // Built from the pieces so that the reply's layout is defined in one place. The artifact piece
  // borrows from `r`, which outlives this call, and is copied into the output here.
  const JobReplyPieces pieces = encode_job_reply_pieces(r);
  Output out;
  // The sizes are exact, so the three inserts fit into one allocation.
  out.reserve(pieces.head.size() + pieces.artifact.size() + pieces.tail.size());
  out.insert(out.end(), pieces.head.begin(), pieces.head.end());
  out.insert(out.end(), pieces.artifact.begin(), pieces.artifact.end());
  out.insert(out.end(), pieces.tail.begin(), pieces.tail.end());
  return out;
}

namespace {

// A PrepareJobResponse with its artifact left in the input: the span of the
// artifact's bytes.
DecodeResult<PrepareJobResponse> decode_prepare_job_response_view(SliceInput& in,
                                                                  std::span<const std::uint8_t>& artifact) {
  // The returned response has empty artifact bytes; the caller must fill them from the `artifact`
  // span, which refers to the input's buffer.
  PrepareJobResponse r;
  artifact = KEX_TRY(context(context(tarno::decode_byte_slice(in), "Could not decode `CompiledArtifact.0`"),
                             "Could not decode `JobResponse::artifact`"));
  r.memory_stats = KEX_TRY(context(decode_memory_stats(in), "Could not decode `JobResponse::memory_stats`"));
  return r;
}

// `artifact` is assigned only on the success path. For an error reply it keeps the value the
// caller gave it, which is why both callers start with an empty span and use it only after
// checking for PrepareJobResponse.
DecodeResult<JobReply> decode_job_reply_view(std::span<const std::uint8_t> body,
                                             std::span<const std::uint8_t>& artifact) {
  SliceInput in(body);
  return tarno::decode_result<JobReply>(
      in, [&](SliceInput& i) { return decode_prepare_job_response_view(i, artifact); }, decode_prepare_error);
}

}  // namespace

DecodeResult<JobReply> decode_job_reply(std::span<const std::uint8_t> body) {
  std::span<const std::uint8_t> artifact;
  auto reply = KEX_TRY(decode_job_reply_view(body, artifact));
  // The check also keeps an error reply from being touched: there is no artifact to fill in, and
  // the decoded PrepareError is returned as it is.
  if (auto* ok = std::get_if<PrepareJobResponse>(&reply))
    ok->artifact.bytes.assign(artifact.begin(), artifact.end());
  return reply;
}

DecodeResult<JobReply> decode_job_reply(std::vector<std::uint8_t>&& body) {
  std::span<const std::uint8_t> artifact;
  auto reply = KEX_TRY(decode_job_reply_view(body, artifact));
  // An error reply leaves `body` unmoved, and it is then freed by its owner. For a success the
  // span is used for the last time in this handover of the buffer.
  if (auto* ok = std::get_if<PrepareJobResponse>(&reply))
    ok->artifact.bytes = tarno::keep_only(std::move(body), artifact);
  return reply;
}

// The artifact piece is a view of `r`, so `r` must stay alive and unmodified until the pieces have
// been written; a temporary reply would leave it dangling. Head and tail own their bytes.
JobReplyPieces encode_job_reply_pieces(const JobReply& r) {
  const auto* ok = std::get_if<PrepareJobResponse>(&r);
  // The whole error reply goes into the head. With the other two pieces empty, writing all three
  // in order still gives the right body.
  if (!ok) return {encode_error_reply(std::get<PrepareError>(r)), {}, {}};
  JobReplyPieces pieces;
  pieces.head.push_back(0);
  // Only the length goes into the head, because the bytes follow as their own piece. For a 3-byte
  // artifact the head is the byte 0 and the encoded length 3, and the next piece supplies those 3
  // bytes.
  tarno::encode_length(pieces.head, ok->artifact.bytes.size());
  pieces.artifact = ok->artifact.bytes;
  pieces.tail.reserve(kMemoryStatsSize);
  encode_memory_stats(pieces.tail, ok->memory_stats);
  return pieces;
}

}  // namespace kex_common
