/*
 * Holds the wire format and the debug text of the execution messages: the handshake, the
 * validation result, the execute response and the reply of the job process. A variant is written
 * as its index in one byte, followed by its fields in a fixed order without names or tags; the
 * decoders list the same numbers in a switch, so type, encoder and decoder have to change
 * together. Decoders share one input that moves forward through the body, and KEX_TRY leaves at
 * the first failure with a text that names the field. The validation result is nested in both the
 * job reply and the execute response, so a change to it alters both.
 */
#include "node/core/kex/runling/execute_messages.h"

#include <algorithm>

#include "support/debug.h"
#include "support/overloaded.h"

namespace kex_runling {
namespace {

using kex::debug_quote;
using tarno::context;
using tarno::DecodeResult;
using tarno::Error;
using tarno::Output;
using tarno::SliceInput;

using kex::Overloaded;

// ---- size estimates for the one reservation each reply encoder makes ----

constexpr std::size_t kVariantByte = 1;
// Counted whether or not a value follows, since absence has to be written too.
constexpr std::size_t kOptionByte = 1;
// A short length may take fewer bytes on the wire, so estimates built on this tend to be high.
constexpr std::size_t kLengthPrefix = 4;
constexpr std::size_t kDurationSize = 12;
std::size_t bytes_size(std::size_t len) { return len + kLengthPrefix; }
// An absent string counts 1 byte; one of five characters counts 1 + 5 + 4 = 10.
std::size_t option_text_size(const std::optional<std::string>& s) {
  return kOptionByte + (s ? bytes_size(s->size()) : 0);
}

// Mirrors the estimate the preparation encoders use for a PrepareError.
std::size_t prepare_error_size(const kex_common::PrepareError& e) {
  using namespace kex_common::prepare_error;
  // The last branch takes the alternatives that hold just a `text`. One that has no such member
  // does not compile there and needs a branch of its own, as the first four have.
  return kVariantByte + std::visit(Overloaded{
                                       [](const TimedOut&) -> std::size_t { return 0; },
                                       [](const OutOfMemory&) -> std::size_t { return 0; },
                                       [](const RenameTmpFile& v) {
                                         return bytes_size(v.err.size()) + option_text_size(v.src) +
                                                option_text_size(v.dest);
                                       },
                                       [](const JobDied& v) { return bytes_size(v.err.size()) + 4; },
                                       [](const auto& v) { return bytes_size(v.text.size()); },
                                   },
                                   e);
}

std::size_t internal_failure_size(const InternalFailure& f) {
  using namespace internal_failure;
  // A nested prepare error brings its own variant byte along, so that case counts two: one for the
  // failure and one for the error inside it.
  return kVariantByte +
         std::visit(Overloaded{
                        [](const CouldNotClearWorkerDir& v) {
                          return bytes_size(v.err.size()) + option_text_size(v.path);
                        },
                        [](const NonDeterministicPrepareError& v) { return prepare_error_size(v.error); },
                        [](const auto& v) { return bytes_size(v.text.size()); },
                    },
                    f);
}

std::size_t execute_job_response_size(const ExecuteJobResponse& r) {
  using namespace execute_job_response;
  // Both branches estimate the payload alone; the byte that marks response or error in the job
  // reply is added by encode_execute_job_reply.
  return kVariantByte + std::visit(Overloaded{
                                       [](const Ok& v) { return encoded_size_hint(v.result_descriptor); },
                                       [](const InvalidCandidate& v) { return bytes_size(v.text.size()); },
                                   },
                                   r);
}

std::size_t job_error_size(const JobError& e) {
  // TimedOut has no text and comes to a single byte; the other alternatives add their text and its
  // length.
  return kVariantByte + std::visit(Overloaded{
                                       [](const job_error::TimedOut&) -> std::size_t { return 0; },
                                       [](const auto& v) { return bytes_size(v.text.size()); },
                                   },
                                   e);
}

std::size_t execute_response_size(const ExecuteResponse& r) {
  using namespace execute_response;
  // A JobDied whose error has three characters gives 1 + (3 + 4) + 4 = 12, the last 4 being the
  // process id. Only Ok adds the duration, which the job's own response does not have.
  return kVariantByte +
         std::visit(Overloaded{
                        [](const Ok& v) { return encoded_size_hint(v.result_descriptor) + kDurationSize; },
                        [](const JobTimedOut&) -> std::size_t { return 0; },
                        [](const JobDied& v) { return bytes_size(v.err.size()) + 4; },
                        [](const InternalError& v) { return internal_failure_size(v.failure); },
                        [](const auto& v) { return bytes_size(v.text.size()); },
                    },
                    r);
}

// ---- debug helpers ----

std::string debug_optional_string(const std::optional<std::string>& s) {
  // Only a present string is quoted; an absent one goes on as nullopt, so it is not mistaken for
  // an empty string.
  return kex::debug_option(s ? std::optional<std::string>(debug_quote(*s)) : std::nullopt);
}

// `debug_entry` turns one entry into text, which lets plain byte messages and structured ones
// share this form.
template <class T, class F>
std::string debug_bounded_vec(const BoundedVec<T>& v, F&& debug_entry) {
  std::vector<std::string> items;
  items.reserve(v.entries.size());
  for (const auto& e : v.entries) items.push_back(debug_entry(e));
  // The bound is printed after the entries as a second field, so changing kLimit changes the debug
  // text even of an empty vector.
  return kex::debug_tuple("BoundedVec", {kex::debug_list(items), std::to_string(BoundedVec<T>::kLimit)});
}

// ---- codec helpers ----

void encode_optional_string(Output& out, const std::optional<std::string>& s) {
  tarno::encode_option(out, s, [](Output& o, const std::string& v) { tarno::encode_string(o, v); });
}

DecodeResult<std::optional<std::string>> decode_optional_string(SliceInput& in) {
  return tarno::decode_option<std::string>(in, [](SliceInput& i) { return tarno::decode_string(i); });
}

// Writes the count and then the entries back to back. The entries need to carry their own lengths,
// as nothing separates them.
template <class T, class F>
void encode_bounded_vec(Output& out, const BoundedVec<T>& v, F&& encode_entry) {
  tarno::encode_length(out, v.entries.size());
  for (const auto& e : v.entries) encode_entry(out, e);
}

// The count is checked against the bound before any entry is read, and the
// reservation is bounded by what the remaining input could hold, as in
// tarno::decode_seq.
template <class T, class F>
DecodeResult<BoundedVec<T>> decode_bounded_vec(SliceInput& in, F&& decode_entry) {
  auto n = KEX_TRY(tarno::decode_compact_u32(in));
  if (n > BoundedVec<T>::kLimit) return kex::Err(Error("BoundedVec exceeds its limit"));
  BoundedVec<T> v;
  // With 48 bytes left and entries of 24 bytes in memory, two slots are reserved even if the count
  // claims a thousand. An entry may be smaller on the wire than in memory, so the vector can still
  // grow past the reservation.
  v.entries.reserve(std::min<std::size_t>(n, in.remaining_len() / sizeof(T)));
  // Decodes exactly `n` entries. A failure in one returns from the whole function and drops those
  // already read.
  for (std::uint32_t i = 0; i < n; ++i) v.entries.push_back(KEX_TRY(decode_entry(in)));
  return v;
}

void encode_outbound_hrmp_message(Output& out, const OutboundHrmpMessage& m) {
  // The recipient goes out as a bare u32: the Id type around it leaves no trace on the wire, only
  // in the error texts of the decoder.
  tarno::encode_u32(out, m.recipient.value);
  tarno::encode_bytes(out, m.data);
}

DecodeResult<OutboundHrmpMessage> decode_outbound_hrmp_message(SliceInput& in) {
  OutboundHrmpMessage m;
  // The inner text stands for the number inside Id, the outer one for the field that holds the Id.
  // Read from the top, an error goes from the outermost type down to the cause.
  m.recipient.value = KEX_TRY(context(context(tarno::decode_u32(in), "Could not decode `Id.0`"),
                                      "Could not decode `OutboundHrmpMessage::recipient`"));
  m.data = KEX_TRY(context(tarno::decode_byte_vec(in), "Could not decode `OutboundHrmpMessage::data`"));
  return m;
}

// A variant holding one string: the string wrapped in `ctx`.
template <class Variant, class V>
DecodeResult<Variant> string_variant(SliceInput& in, const char* ctx) {
  // Moved on into the variant below, so a long text is not copied again here.
  auto s = KEX_TRY(context(tarno::decode_string(in), ctx));
  // Naming `V` is what picks the alternative: several of them hold nothing but a text, so the
  // string alone would not tell which is meant.
  return Variant(V{std::move(s)});
}

}  // namespace

// ---- debug forms ----

std::string HeadData::debug() const { return kex::debug_tuple("HeadData", {kex::debug_bytes(bytes)}); }

std::string ValidationCode::debug() const {
  return kex::debug_tuple("ValidationCode", {kex::debug_bytes(bytes)});
}

std::string Id::debug() const { return kex::debug_tuple("Id", {std::to_string(value)}); }

// The recipient prints through Id's own debug form, so it appears as Id(5) and not as a bare 5.
std::string OutboundHrmpMessage::debug() const {
  return kex::debug_record("OutboundHrmpMessage",
                           {{"recipient", recipient.debug()}, {"data", kex::debug_bytes(data)}});
}

std::string ValidationResult::debug() const {
  // The fields print in wire order. The optional code is turned into optional text first, because
  // debug_option works on strings that are already rendered.
  return kex::debug_record(
      "ValidationResult",
      {{"head_data", head_data.debug()},
       {"new_validation_code",
        kex::debug_option(new_validation_code ? std::optional<std::string>(new_validation_code->debug())
                                              : std::nullopt)},
       {"upward_messages", debug_bounded_vec(upward_messages, kex::debug_bytes)},
       {"horizontal_messages",
        debug_bounded_vec(horizontal_messages, [](const OutboundHrmpMessage& m) { return m.debug(); })},
       {"processed_downward_messages", std::to_string(processed_downward_messages)},
       {"hrmp_watermark", std::to_string(hrmp_watermark)}});
}

// Lists each alternative by name, where the encoder has a catch-all for those with a text. The
// name is part of the output here, so a new alternative has to get a branch before this compiles.
std::string debug(const InternalFailure& f) {
  using namespace internal_failure;
  return std::visit(
      Overloaded{
          [](const HostCommunication& v) {
            return kex::debug_tuple("HostCommunication", {debug_quote(v.text)});
          },
          [](const CouldNotCreateLink& v) {
            return kex::debug_tuple("CouldNotCreateLink", {debug_quote(v.text)});
          },
          [](const CouldNotOpenFile& v) {
            return kex::debug_tuple("CouldNotOpenFile", {debug_quote(v.text)});
          },
          [](const CouldNotClearWorkerDir& v) {
            return kex::debug_record("CouldNotClearWorkerDir",
                                     {{"err", debug_quote(v.err)}, {"path", debug_optional_string(v.path)}});
          },
          [](const Kernel& v) { return kex::debug_tuple("Kernel", {debug_quote(v.text)}); },
          [](const NonDeterministicPrepareError& v) {
            // Goes on to the debug form of the preparation messages, so the nested error prints as
            // it does there.
            return kex::debug_tuple("NonDeterministicPrepareError", {kex_common::debug(v.error)});
          },
      },
      f);
}

// JobError is qualified in this function because the name also belongs to the job's own error
// variant in the enclosing namespace; with the using-directive in effect the bare name would be
// ambiguous.
std::string debug(const ExecuteResponse& r) {
  using namespace execute_response;
  return std::visit(
      Overloaded{
          [](const Ok& v) {
            return kex::debug_record(
                "Ok", {{"result_descriptor", v.result_descriptor.debug()}, {"duration", v.duration.debug()}});
          },
          [](const InvalidCandidate& v) {
            return kex::debug_tuple("InvalidCandidate", {debug_quote(v.text)});
          },
          [](const JobTimedOut&) { return std::string("JobTimedOut"); },
          [](const JobDied& v) {
            return kex::debug_record("JobDied",
                                     {{"err", debug_quote(v.err)}, {"job_pid", std::to_string(v.job_pid)}});
          },
          [](const execute_response::JobError& v) {
            return kex::debug_tuple("JobError", {debug_quote(v.text)});
          },
          [](const InternalError& v) { return kex::debug_tuple("InternalError", {debug(v.failure)}); },
      },
      r);
}

// Prints Ok without a duration, the one visible difference from the Ok of an ExecuteResponse. An
// InvalidCandidate reads the same in both.
std::string debug(const ExecuteJobResponse& r) {
  using namespace execute_job_response;
  return std::visit(Overloaded{
                        [](const Ok& v) {
                          return kex::debug_record("Ok",
                                                   {{"result_descriptor", v.result_descriptor.debug()}});
                        },
                        [](const InvalidCandidate& v) {
                          return kex::debug_tuple("InvalidCandidate", {debug_quote(v.text)});
                        },
                    },
                    r);
}

std::string display(const JobError& e) {
  using namespace job_error;
  // The branches have to agree on one return type. That is why the fixed text is wrapped in a
  // std::string: a bare literal would be a const char* and std::visit would not compile.
  return std::visit(
      Overloaded{
          [](const TimedOut&) { return std::string("The job timed out"); },
          [](const Panic& v) { return "An unexpected panic has occurred in the execution job: " + v.text; },
          [](const Kernel& v) { return "Error interfacing with the kernel: " + v.text; },
          [](const CouldNotSpawnThread& v) { return "Could not spawn the requested thread: " + v.text; },
          [](const CpuTimeMonitorThread& v) {
            return "An error occurred in the CPU time monitor thread: " + v.text;
          },
      },
      e);
}

// Gives the alternative's name and its quoted text, where display() gives a sentence: a timeout is
// "TimedOut" here and "The job timed out" there.
std::string debug(const JobError& e) {
  using namespace job_error;
  return std::visit(Overloaded{
                        [](const TimedOut&) { return std::string("TimedOut"); },
                        [](const Panic& v) { return kex::debug_tuple("Panic", {debug_quote(v.text)}); },
                        [](const Kernel& v) { return kex::debug_tuple("Kernel", {debug_quote(v.text)}); },
                        [](const CouldNotSpawnThread& v) {
                          return kex::debug_tuple("CouldNotSpawnThread", {debug_quote(v.text)});
                        },
                        [](const CpuTimeMonitorThread& v) {
                          return kex::debug_tuple("CpuTimeMonitorThread", {debug_quote(v.text)});
                        },
                    },
                    e);
}

std::string debug(const ExecuteJobReply& r) {
  // Ok means only that the job delivered a response. An invalid candidate therefore prints as
  // Ok(InvalidCandidate(...)), and Err is left to failures of the job itself.
  if (const auto* ok = std::get_if<ExecuteJobResponse>(&r)) return kex::debug_tuple("Ok", {debug(*ok)});
  return kex::debug_tuple("Err", {debug(std::get<JobError>(r))});
}

// ---- Handshake ----

Output encode_handshake(const Handshake& h) {
  Output out;
  // The parameters are the whole body, so their estimate serves for the handshake without anything
  // added.
  out.reserve(kex_primitives::encoded_size_hint(h.executor_params));
  kex_primitives::encode_executor_params(out, h.executor_params);
  return out;
}

DecodeResult<Handshake> decode_handshake(std::span<const std::uint8_t> body) {
  SliceInput in(body);
  Handshake h;
  // Adds one more layer to the text that decode_executor_params has already wrapped, so a failure
  // names the handshake field, then the list, then the entry.
  h.executor_params = KEX_TRY(
      context(kex_primitives::decode_executor_params(in), "Could not decode `Handshake::executor_params`"));
  return h;
}

// ---- ValidationResult ----

std::size_t encoded_size_hint(const ValidationResult& v) {
  // A head of 3 bytes with no code and no messages gives 7 + 1 + 4 + 4 + 8 = 24. The result only
  // guides a reservation, so it may differ from the encoded length.
  std::size_t size = bytes_size(v.head_data.bytes.size());
  size += kOptionByte + (v.new_validation_code ? bytes_size(v.new_validation_code->bytes.size()) : 0);
  size += kLengthPrefix;
  for (const auto& m : v.upward_messages.entries) size += bytes_size(m.size());
  size += kLengthPrefix;
  // The 4 is the recipient's u32, which upward messages do not have.
  for (const auto& m : v.horizontal_messages.entries) size += 4 + bytes_size(m.data.size());
  // The two closing u32 fields, the message count and the watermark.
  return size + 4 + 4;
}

// The order has to match decode_validation_result. The last two fields are both u32, so swapping
// them on one side would still decode without an error, with each value in the wrong place.
void encode_validation_result(Output& out, const ValidationResult& v) {
  tarno::encode_bytes(out, v.head_data.bytes);
  // A present code of no bytes is distinct from no code: the first writes the option byte and a
  // length, the second the option byte alone.
  tarno::encode_option(out, v.new_validation_code,
                       [](Output& o, const ValidationCode& c) { tarno::encode_bytes(o, c.bytes); });
  encode_bounded_vec(out, v.upward_messages,
                     [](Output& o, const UpwardMessage& m) { tarno::encode_bytes(o, m); });
  encode_bounded_vec(out, v.horizontal_messages, encode_outbound_hrmp_message);
  tarno::encode_u32(out, v.processed_downward_messages);
  tarno::encode_u32(out, v.hrmp_watermark);
}

DecodeResult<ValidationResult> decode_validation_result(SliceInput& in) {
  // Filled in field by field and returned only once all have been read, so a caller does not see a
  // partial result.
  ValidationResult v;
  v.head_data.bytes = KEX_TRY(context(context(tarno::decode_byte_vec(in), "Could not decode `HeadData.0`"),
                                      "Could not decode `ValidationResult::head_data`"));
  // KEX_TRY returns from the lambda and not from the function around it, hence the explicit return
  // type that can carry an error. The second KEX_TRY below passes the error on, with the field's
  // name added.
  auto code = [](SliceInput& i) -> DecodeResult<ValidationCode> {
    return ValidationCode{KEX_TRY(context(tarno::decode_byte_vec(i), "Could not decode `ValidationCode.0`"))};
  };
  v.new_validation_code = KEX_TRY(context(tarno::decode_option<ValidationCode>(in, code),
                                          "Could not decode `ValidationResult::new_validation_code`"));
  // A bad message is reported under the field as a whole; the text does not say which entry
  // failed.
  v.upward_messages = KEX_TRY(
      context(decode_bounded_vec<UpwardMessage>(in, [](SliceInput& i) { return tarno::decode_byte_vec(i); }),
              "Could not decode `ValidationResult::upward_messages`"));
  // The entry decoder adds its own field names, so a failure here also tells recipient from data.
  v.horizontal_messages =
      KEX_TRY(context(decode_bounded_vec<OutboundHrmpMessage>(in, decode_outbound_hrmp_message),
                      "Could not decode `ValidationResult::horizontal_messages`"));
  v.processed_downward_messages = KEX_TRY(
      context(tarno::decode_u32(in), "Could not decode `ValidationResult::processed_downward_messages`"));
  v.hrmp_watermark =
      KEX_TRY(context(tarno::decode_u32(in), "Could not decode `ValidationResult::hrmp_watermark`"));
  return v;
}

// ---- InternalFailure ----

void encode_internal_failure(Output& out, const InternalFailure& f) {
  using namespace internal_failure;
  // Written as it is, from 0, unlike the executor parameters, whose numbering starts at 1.
  out.push_back(static_cast<std::uint8_t>(f.index()));
  // The named branches win over the generic one for their types. What is left for the generic one
  // is a single text.
  std::visit(
      Overloaded{
          [&](const CouldNotClearWorkerDir& v) {
            tarno::encode_string(out, v.err);
            encode_optional_string(out, v.path);
          },
          [&](const NonDeterministicPrepareError& v) { kex_common::encode_prepare_error(out, v.error); },
          [&](const auto& v) { tarno::encode_string(out, v.text); },
      },
      f);
}

DecodeResult<InternalFailure> decode_internal_failure(SliceInput& in) {
  using namespace internal_failure;
  auto index = KEX_TRY(
      tarno::decode_variant_index(in, "Could not decode `InternalFailure`, failed to read variant byte"));
  // The numbers are the positions in the InternalFailure variant. An alternative inserted in the
  // middle shifts those behind it, and the cases here have to shift with them.
  switch (index) {
    case 0:
      return string_variant<InternalFailure, HostCommunication>(
          in, "Could not decode `InternalFailure::HostCommunication.0`");
    case 1:
      return string_variant<InternalFailure, CouldNotCreateLink>(
          in, "Could not decode `InternalFailure::CouldNotCreateLink.0`");
    case 2:
      return string_variant<InternalFailure, CouldNotOpenFile>(
          in, "Could not decode `InternalFailure::CouldNotOpenFile.0`");
    case 3: {
      CouldNotClearWorkerDir v;
      // The error text comes first and the optional path second, as encoded.
      v.err = KEX_TRY(context(tarno::decode_string(in),
                              "Could not decode `InternalFailure::CouldNotClearWorkerDir::err`"));
      v.path = KEX_TRY(context(decode_optional_string(in),
                               "Could not decode `InternalFailure::CouldNotClearWorkerDir::path`"));
      return InternalFailure(std::move(v));
    }
    case 4:
      return string_variant<InternalFailure, Kernel>(in, "Could not decode `InternalFailure::Kernel.0`");
    // The prepare error starts with a variant byte of its own, read by its own decoder, so an
    // unknown variant in it is reported under this field.
    case 5: {
      auto e = KEX_TRY(context(kex_common::decode_prepare_error(in),
                               "Could not decode `InternalFailure::NonDeterministicPrepareError.0`"));
      return InternalFailure(NonDeterministicPrepareError{std::move(e)});
    }
    // Reached by a byte past the last alternative. How long the payload of an unknown variant is
    // cannot be known, so decoding cannot skip it and go on.
    default:
      return kex::Err(Error("Could not decode `InternalFailure`, variant doesn't exist"));
  }
}

// ---- ExecuteResponse ----

Output encode_execute_response(const ExecuteResponse& r) {
  using namespace execute_response;
  Output out;
  // One reservation up front instead of repeated growth. A wrong estimate costs memory or another
  // allocation but does not change the bytes.
  out.reserve(execute_response_size(r));
  out.push_back(static_cast<std::uint8_t>(r.index()));
  // A timeout writes nothing after its index, so that response is one byte long. The generic
  // branch serves the invalid candidate and the job error, which hold one text each.
  std::visit(Overloaded{
                 [&](const Ok& v) {
                   encode_validation_result(out, v.result_descriptor);
                   tarno::encode_duration(out, v.duration);
                 },
                 [](const JobTimedOut&) {},
                 [&](const JobDied& v) {
                   tarno::encode_string(out, v.err);
                   // Written signed, and read back with decode_i32.
                   tarno::encode_i32(out, v.job_pid);
                 },
                 [&](const InternalError& v) { encode_internal_failure(out, v.failure); },
                 [&](const auto& v) { tarno::encode_string(out, v.text); },
             },
             r);
  return out;
}

DecodeResult<ExecuteResponse> decode_execute_response(std::span<const std::uint8_t> body) {
  using namespace execute_response;
  SliceInput in(body);
  auto index = KEX_TRY(
      tarno::decode_variant_index(in, "Could not decode `ExecuteResponse`, failed to read variant byte"));
  switch (index) {
    case 0: {
      // The result is read before the duration. It has no overall length in front, so the duration
      // is found only by decoding the result to its end.
      Ok v;
      v.result_descriptor = KEX_TRY(
          context(decode_validation_result(in), "Could not decode `ExecuteResponse::Ok::result_descriptor`"));
      v.duration =
          KEX_TRY(context(tarno::decode_duration(in), "Could not decode `ExecuteResponse::Ok::duration`"));
      return ExecuteResponse(std::move(v));
    }
    case 1:
      return string_variant<ExecuteResponse, InvalidCandidate>(
          in, "Could not decode `ExecuteResponse::InvalidCandidate.0`");
    case 2:
      // No payload follows, so this needs nothing from the input beyond the byte already read.
      return ExecuteResponse(JobTimedOut{});
    case 3: {
      JobDied v;
      v.err = KEX_TRY(context(tarno::decode_string(in), "Could not decode `ExecuteResponse::JobDied::err`"));
      // Comes after the text, whose length has to be decoded before the id can be found.
      v.job_pid =
          KEX_TRY(context(tarno::decode_i32(in), "Could not decode `ExecuteResponse::JobDied::job_pid`"));
      return ExecuteResponse(std::move(v));
    }
    case 4:
      return string_variant<ExecuteResponse, execute_response::JobError>(
          in, "Could not decode `ExecuteResponse::JobError.0`");
    case 5: {
      // Two variant bytes in a row: 5 followed by 4 is an InternalError that holds a Kernel
      // failure, and the kernel's text comes next.
      auto f = KEX_TRY(
          context(decode_internal_failure(in), "Could not decode `ExecuteResponse::InternalError.0`"));
      return ExecuteResponse(InternalError{std::move(f)});
    }
    default:
      return kex::Err(Error("Could not decode `ExecuteResponse`, variant doesn't exist"));
  }
}

// ---- the job reply ----

void encode_execute_job_response(Output& out, const ExecuteJobResponse& r) {
  using namespace execute_job_response;
  // 0 for Ok and 1 for an invalid candidate, the same numbers as in ExecuteResponse. The bodies
  // still differ, since Ok carries no duration here.
  out.push_back(static_cast<std::uint8_t>(r.index()));
  std::visit(Overloaded{
                 [&](const Ok& v) { encode_validation_result(out, v.result_descriptor); },
                 [&](const InvalidCandidate& v) { tarno::encode_string(out, v.text); },
             },
             r);
}

DecodeResult<ExecuteJobResponse> decode_execute_job_response(SliceInput& in) {
  using namespace execute_job_response;
  // The error texts call this type `JobResponse`, so a search for the C++ name does not find them.
  auto index =
      KEX_TRY(tarno::decode_variant_index(in, "Could not decode `JobResponse`, failed to read variant byte"));
  switch (index) {
    case 0: {
      auto v = KEX_TRY(
          context(decode_validation_result(in), "Could not decode `JobResponse::Ok::result_descriptor`"));
      return ExecuteJobResponse(Ok{std::move(v)});
    }
    case 1:
      // The type argument picks the InvalidCandidate of the job response, not the one of the
      // execute response, through the using-directive above.
      return string_variant<ExecuteJobResponse, InvalidCandidate>(
          in, "Could not decode `JobResponse::InvalidCandidate.0`");
    default:
      return kex::Err(Error("Could not decode `JobResponse`, variant doesn't exist"));
  }
}

void encode_job_error(Output& out, const JobError& e) {
  // The position in the JobError variant, which decode_job_error matches case by case.
  out.push_back(static_cast<std::uint8_t>(e.index()));
  std::visit(Overloaded{
                 [](const job_error::TimedOut&) {},
                 [&](const auto& v) { tarno::encode_string(out, v.text); },
             },
             e);
}

// Apart from the timeout, the cases differ only in the alternative they build and the field they
// name, so the number alone tells a panic from a kernel error.
DecodeResult<JobError> decode_job_error(SliceInput& in) {
  using namespace job_error;
  auto index =
      KEX_TRY(tarno::decode_variant_index(in, "Could not decode `JobError`, failed to read variant byte"));
  switch (index) {
    case 0:
      return JobError(TimedOut{});
    case 1:
      return string_variant<JobError, Panic>(in, "Could not decode `JobError::Panic.0`");
    case 2:
      return string_variant<JobError, Kernel>(in, "Could not decode `JobError::Kernel.0`");
    case 3:
      return string_variant<JobError, CouldNotSpawnThread>(
          in, "Could not decode `JobError::CouldNotSpawnThread.0`");
    case 4:
      return string_variant<JobError, CpuTimeMonitorThread>(
          in, "Could not decode `JobError::CpuTimeMonitorThread.0`");
    default:
      return kex::Err(Error("Could not decode `JobError`, variant doesn't exist"));
  }
}

// Puts a marker byte in front: 0 for a response, 1 for a job error. An invalid candidate starts
// with 0, 1 and then its text; a timeout is just the two bytes 1, 0.
Output encode_execute_job_reply(const ExecuteJobReply& r) {
  Output out;
  if (const auto* ok = std::get_if<ExecuteJobResponse>(&r)) {
    // The added 1 is the marker byte, which the size functions leave out.
    out.reserve(1 + execute_job_response_size(*ok));
    out.push_back(0);
    encode_execute_job_response(out, *ok);
    return out;
  }
  // std::get cannot throw here, as the other alternative has been handled above.
  const auto& err = std::get<JobError>(r);
  out.reserve(1 + job_error_size(err));
  out.push_back(1);
  encode_job_error(out, err);
  return out;
}

DecodeResult<ExecuteJobReply> decode_execute_job_reply(std::span<const std::uint8_t> body) {
  SliceInput in(body);
  // The response decoder is passed first and the error decoder second, in line with the markers 0
  // and 1 of the encoder.
  return tarno::decode_result<ExecuteJobReply>(in, decode_execute_job_response, decode_job_error);
}

}  // namespace kex_runling
