/*
 * Checks the execution messages against fixed literals: their wire bytes, their debug and display
 * texts, and the nested error text of failed decodes. One sample result, with its bytes and its
 * debug form, is shared; the tests for the enclosing replies place it behind their own variant
 * bytes, so a change to the result format shows up there too. The success tables encode, print and
 * decode back, while the failure tables feed short or invalid input and compare the whole error
 * text. The shared data is constant, so the tests can run in any order.
 */
#include "node/core/kex/runling/execute_messages.h"

#include <gtest/gtest.h>

namespace kex_runling {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given, so a case can be written as prefix, sample and tail. An
// empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A result touching every field, and its bytes.
ValidationResult sample_result() {
  // The numbers 1 to 9 (8 is left out) are each used once, so two fields swapped in the encoder,
  // the decoder or the debug form cannot cancel out.
  ValidationResult v;
  v.head_data.bytes = {1, 2};
  v.new_validation_code = ValidationCode{{9}};
  // The outer braces are the list and the inner ones a single message holding the byte 7, which is
  // why the debug form shows [[7]].
  v.upward_messages.entries = {{7}};
  v.horizontal_messages.entries = {OutboundHrmpMessage{Id{5}, {6}}};
  v.processed_downward_messages = 3;
  v.hrmp_watermark = 4;
  return v;
}
// Lengths and counts appear as four times their value while they are small: 0x08 announces two
// bytes, 0x04 one entry. An optional value is a flag byte, 0x01 when present, then the value. A
// u32 takes four bytes, lowest first, so recipient 5 is 5, 0, 0, 0. The six fields take 3 + 3 + 3
// + 7 + 4 + 4 = 24 bytes and follow each other without names or padding, so their order is part of
// the format.
const Bytes kSampleBytes = {0x08, 1,    2,                 // head_data
                            0x01, 0x04, 9,                 // new_validation_code
                            0x04, 0x04, 7,                 // upward_messages
                            0x04, 5,    0, 0, 0, 0x04, 6,  // horizontal_messages
                            3,    0,    0, 0,              // processed_downward_messages
                            4,    0,    0, 0};             // hrmp_watermark
// Also embedded in the expected texts of the ExecuteResponse and JobReply tests, so a change to
// this form must be made here once. The 16384 is BoundedVec's kLimit, printed after the entries.
const std::string kSampleDebug =
    "ValidationResult { head_data: HeadData([1, 2]), new_validation_code: Some(ValidationCode([9])), "
    "upward_messages: BoundedVec([[7]], 16384), horizontal_messages: BoundedVec([OutboundHrmpMessage { "
    "recipient: Id(5), data: [6] }], 16384), processed_downward_messages: 3, hrmp_watermark: 4 }";

// Encoding and decoding are both held against kSampleBytes rather than only against each other, so
// the same mistake made in both directions would still be caught.
TEST(ValidationResult, EncodingAndDebugForm) {
  tarno::Output out;
  encode_validation_result(out, sample_result());
  EXPECT_EQ(out, kSampleBytes);
  EXPECT_EQ(sample_result().debug(), kSampleDebug);

  // Trailing bytes after the last field are ignored.
  Bytes with_tail = concat({kSampleBytes, {0xAA, 0xBB}});
  tarno::SliceInput in(with_tail);
  // The decoder stops after hrmp_watermark and succeeds with two bytes left. ExecuteResponse::Ok
  // relies on this, because its duration follows the result in the same input.
  auto back = decode_validation_result(in);
  // ASSERT leaves the test on failure, which keeps the dereference below from touching a result
  // that holds an error.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, sample_result());

  // Covers the forms the sample cannot show: None for a missing code, and empty lists that still
  // print their limit. The zeros come from the member initialisers.
  ValidationResult empty;
  EXPECT_EQ(
      empty.debug(),
      "ValidationResult { head_data: HeadData([]), new_validation_code: None, upward_messages: "
      "BoundedVec([], 16384), horizontal_messages: BoundedVec([], 16384), processed_downward_messages: 0, "
      "hrmp_watermark: 0 }");
}

// A ValidationResult body with `upward` empty upward messages and
// `horizontal` horizontal messages to recipient 0 with no data.
Bytes result_with_counts(std::uint32_t upward, std::uint32_t horizontal) {
  // An empty head_data (length 0) and an absent validation code (flag 0), one byte each.
  Bytes b = {0x00, 0x00};
  tarno::encode_compact_u32(b, upward);
  // Each empty message is just its own length byte of 0, so the count is also the number of bytes
  // to add.
  b.insert(b.end(), upward, 0x00);
  tarno::encode_compact_u32(b, horizontal);
  // Five bytes per message: four for recipient 0 and one for the length of the empty data. With
  // one message of each kind the whole body is 2 + 2 + 6 + 8 = 18 bytes.
  for (std::uint32_t i = 0; i < horizontal; ++i) b.insert(b.end(), {0, 0, 0, 0, 0x00});
  // The two closing u32 fields, processed_downward_messages and hrmp_watermark, both 0.
  b.insert(b.end(), 8, 0x00);
  return b;
}

// Tests both sides of the bound, 16384 accepted and 16385 refused. The other vector stays empty in
// each case, so the field named in the error can only come from the one being tested. The bodies
// are complete, so a refusal cannot be blamed on missing bytes.
TEST(ValidationResult, MessageCountsAreBounded) {
  struct Case {
    const char* name;
    std::uint32_t upward, horizontal;
    std::string error;  // empty: decodes
  } cases[] = {
      {"16384 upward", 16384, 0, ""},
      {"16385 upward", 16385, 0,
       "Could not decode `ValidationResult::upward_messages`:\n\tBoundedVec exceeds its limit\n"},
      {"16384 horizontal", 0, 16384, ""},
      {"16385 horizontal", 0, 16385,
       "Could not decode `ValidationResult::horizontal_messages`:\n\tBoundedVec exceeds its limit\n"},
  };
  for (const auto& c : cases) {
    Bytes body = result_with_counts(c.upward, c.horizontal);
    tarno::SliceInput in(body);
    auto r = decode_validation_result(in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->upward_messages.entries.size(), c.upward) << c.name;
      EXPECT_EQ(r->horizontal_messages.entries.size(), c.horizontal) << c.name;
      tarno::Output out;
      encode_validation_result(out, *r);
      // Encoding the decoded value must give the input back, so the count and the empty entries
      // are written just as result_with_counts laid them out.
      EXPECT_EQ(out, body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

// When a body is both over the limit and too short, the text reveals which check ran first. If
// entries were read before the count was checked, the first half would report missing data
// instead.
TEST(ValidationResult, LimitIsCheckedBeforeAnyEntry) {
  // A count of 16385 and nothing after it: the limit, not a shortage.
  Bytes upward = {0x00, 0x00};
  tarno::encode_compact_u32(upward, 16385);
  tarno::SliceInput in(upward);
  auto r = decode_validation_result(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Could not decode `ValidationResult::upward_messages`:\n\tBoundedVec exceeds its limit\n");

  // The largest count, declared in a short input, fails on the missing entry.
  Bytes short_input = {0x00, 0x00};
  // A count of 16384 equals the limit and passes, so decoding goes on to the first message and
  // finds no length byte for it.
  tarno::encode_compact_u32(short_input, 16384);
  tarno::SliceInput in2(short_input);
  auto r2 = decode_validation_result(in2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(),
            "Could not decode `ValidationResult::upward_messages`:\n\tNot enough data to fill buffer\n");
}

// The cases follow the field order, and each input is valid up to the field that its error names.
// Two shortage texts must be kept apart: "fill buffer" when a fixed-size value or a length itself
// is missing, and "decode vector" when a length promises more than remains. For example, 0x08, 1
// announces two bytes and supplies one.
TEST(ValidationResult, DecodeTexts) {
  // These three names share the byte 0x00 but stand for different things: a zero length, an absent
  // optional value, and an empty list. The names keep the rows below readable field by field.
  const Bytes head = {0x00};
  const Bytes no_code = {0x00};
  const Bytes none = {0x00};
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{},
       "Could not decode `ValidationResult::head_data`:\n\tCould not decode `HeadData.0`:\n\t\tNot enough "
       "data to fill "
       "buffer\n"},
      {{0x08, 1},
       "Could not decode `ValidationResult::head_data`:\n\tCould not decode `HeadData.0`:\n\t\tNot enough "
       "data to "
       "decode vector\n"},
      {head,
       "Could not decode `ValidationResult::new_validation_code`:\n\tCould not decode variant byte for "
       "`Option`:\n\t\t"
       "Not enough data to fill buffer\n"},
      {concat({head, {0x02}}),
       "Could not decode `ValidationResult::new_validation_code`:\n\tunexpected first byte decoding "
       "Option\n"},
      {concat({head, {0x01, 0x08, 1}}),
       "Could not decode `ValidationResult::new_validation_code`:\n\tCould not decode "
       "`Option::Some(T)`:\n\t\tCould "
       "not decode `ValidationCode.0`:\n\t\t\tNot enough data to decode vector\n"},
      {concat({head, no_code, {0x01, 0x00}}),
       "Could not decode `ValidationResult::upward_messages`:\n\tout of range decoding Compact<u32>\n"},
      {concat({head, no_code, {0x04, 0x08, 1}}),
       "Could not decode `ValidationResult::upward_messages`:\n\tNot enough data to decode vector\n"},
      {concat({head, no_code, none, {0x04, 5, 0}}),
       "Could not decode `ValidationResult::horizontal_messages`:\n\tCould not decode "
       "`OutboundHrmpMessage::recipient`:\n\t\tCould not decode `Id.0`:\n\t\t\tNot enough data to fill "
       "buffer\n"},
      {concat({head, no_code, none, {0x04, 5, 0, 0, 0}}),
       "Could not decode `ValidationResult::horizontal_messages`:\n\tCould not decode "
       "`OutboundHrmpMessage::data`:\n\t\t"
       "Not enough data to fill buffer\n"},
      {concat({head, no_code, none, none, {1, 0, 0}}),
       "Could not decode `ValidationResult::processed_downward_messages`:\n\tNot enough data to fill "
       "buffer\n"},
      {concat({head, no_code, none, none, {1, 0, 0, 0}}),
       "Could not decode `ValidationResult::hrmp_watermark`:\n\tNot enough data to fill buffer\n"},
  };
  // The loop ends at the first input that decodes by mistake, since ASSERT leaves the whole test.
  // A wrong text is only recorded, and the later cases still run.
  for (const auto& c : cases) {
    tarno::SliceInput in(c.bytes);
    auto r = decode_validation_result(in);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// The first byte is the alternative's index in the JobError variant, so reordering that variant
// changes the wire format. TimedOut has no payload and is that byte alone; the others add a
// length-prefixed string, such as 0x01, 0x10 and four letters for "boom".
TEST(JobError, EncodingsDisplayAndDebugForms) {
  using namespace job_error;
  struct Case {
    JobError error;
    Bytes bytes;
    // Display inserts the text raw, while debug quotes and escapes it. The "m\n" row shows the
    // difference: a real line break here, a backslash and an n in the debug form.
    std::string display;
    std::string debug;
  } cases[] = {
      {TimedOut{}, {0x00}, "The job timed out", "TimedOut"},
      {Panic{"boom"},
       {0x01, 0x10, 'b', 'o', 'o', 'm'},
       "An unexpected panic has occurred in the execution job: boom",
       "Panic(\"boom\")"},
      {Kernel{"k"}, {0x02, 0x04, 'k'}, "Error interfacing with the kernel: k", "Kernel(\"k\")"},
      {CouldNotSpawnThread{"s"},
       {0x03, 0x04, 's'},
       "Could not spawn the requested thread: s",
       "CouldNotSpawnThread(\"s\")"},
      {CpuTimeMonitorThread{"m\n"},
       {0x04, 0x08, 'm', '\n'},
       "An error occurred in the CPU time monitor thread: m\n",
       "CpuTimeMonitorThread(\"m\\n\")"},
  };
  for (const auto& c : cases) {
    tarno::Output out;
    encode_job_error(out, c.error);
    EXPECT_EQ(out, c.bytes) << c.debug;
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
    tarno::SliceInput in(c.bytes);
    auto back = decode_job_error(in);
    ASSERT_TRUE(back) << c.debug;
    EXPECT_EQ(*back, c.error);
  }
}

// Lets a table row pass a bare prepare_error alternative. It becomes a PrepareError at the call,
// and the return wraps that in the InternalFailure variant.
InternalFailure prepare_failure(kex_common::PrepareError e) {
  return internal_failure::NonDeterministicPrepareError{std::move(e)};
}

// The two using directives make the row names short, but JobError would then be ambiguous with the
// JobError variant of the enclosing namespace. That row therefore spells out
// execute_response::JobError.
TEST(ExecuteResponse, EncodingsAndDebugForms) {
  using namespace execute_response;
  using namespace internal_failure;
  struct Case {
    ExecuteResponse response;
    // Nested variants put one index byte per level: 0x05, 0x05, 0x04 is InternalError, then
    // NonDeterministicPrepareError, then PrepareError's TimedOut. The duration after the sample is
    // eight bytes of seconds and four of nanoseconds, lowest byte first, so 500,000,000
    // (0x1DCD6500) is 0x00, 0x65, 0xCD, 0x1D. A job_pid of -1 is four 0xFF bytes.
    Bytes bytes;
    std::string debug;
  } cases[] = {
      {Ok{sample_result(), kex::Duration(1, 500'000'000)},
       concat({{0x00}, kSampleBytes, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x65, 0xCD, 0x1D}}),
       "Ok { result_descriptor: " + kSampleDebug + ", duration: 1.5s }"},
      {InvalidCandidate{"bad"}, {0x01, 0x0C, 'b', 'a', 'd'}, "InvalidCandidate(\"bad\")"},
      {JobTimedOut{}, {0x02}, "JobTimedOut"},
      {JobDied{"x", 7}, {0x03, 0x04, 0x78, 0x07, 0x00, 0x00, 0x00}, "JobDied { err: \"x\", job_pid: 7 }"},
      {JobDied{"", -1}, {0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "JobDied { err: \"\", job_pid: -1 }"},
      {execute_response::JobError{"j"}, {0x04, 0x04, 'j'}, "JobError(\"j\")"},
      {InternalError{HostCommunication{"h"}},
       {0x05, 0x00, 0x04, 'h'},
       "InternalError(HostCommunication(\"h\"))"},
      {InternalError{CouldNotCreateLink{"l"}},
       {0x05, 0x01, 0x04, 'l'},
       "InternalError(CouldNotCreateLink(\"l\"))"},
      {InternalError{CouldNotOpenFile{"o"}},
       {0x05, 0x02, 0x04, 'o'},
       "InternalError(CouldNotOpenFile(\"o\"))"},
      {InternalError{CouldNotClearWorkerDir{"e", "/p"}},
       {0x05, 0x03, 0x04, 'e', 0x01, 0x08, '/', 'p'},
       "InternalError(CouldNotClearWorkerDir { err: \"e\", path: Some(\"/p\") })"},
      {InternalError{CouldNotClearWorkerDir{"e", std::nullopt}},
       {0x05, 0x03, 0x04, 'e', 0x00},
       "InternalError(CouldNotClearWorkerDir { err: \"e\", path: None })"},
      {InternalError{Kernel{"k"}}, {0x05, 0x04, 0x04, 'k'}, "InternalError(Kernel(\"k\"))"},
      {InternalError{prepare_failure(kex_common::prepare_error::TimedOut{})},
       {0x05, 0x05, 0x04},
       "InternalError(NonDeterministicPrepareError(TimedOut))"},
      {InternalError{prepare_failure(kex_common::prepare_error::JobDied{"x", 7})},
       {0x05, 0x05, 0x0A, 0x04, 0x78, 0x07, 0x00, 0x00, 0x00},
       "InternalError(NonDeterministicPrepareError(JobDied { err: \"x\", job_pid: 7 }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_execute_response(c.response), c.bytes) << c.debug;
    EXPECT_EQ(debug(c.response), c.debug);
    // Decodes the literal bytes from the table, not the encoder's output, so this direction is
    // tested on its own.
    auto back = decode_execute_response(c.bytes);
    ASSERT_TRUE(back) << c.debug << ": " << back.error().display();
    EXPECT_EQ(*back, c.response) << c.debug;
  }
}

// Wrapped errors are indented one tab deeper per level and end in a line break, while a failure at
// the outermost level, such as the unknown index 0x06, has neither. Index 6 is one past the last
// alternative, both here and in InternalFailure. In the first duration row the nanoseconds are
// 0x3B9ACA00, exactly 10^9, and that value is already refused. The lone 0xC3 starts a two-byte
// UTF-8 sequence that never finishes.
TEST(ExecuteResponse, DecodeTexts) {
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{},
       "Could not decode `ExecuteResponse`, failed to read variant byte:\n\tNot enough data to fill "
       "buffer\n"},
      {{0x06}, "Could not decode `ExecuteResponse`, variant doesn't exist"},
      {concat({{0x00}, kSampleBytes, {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xCA, 0x9A, 0x3B}}),
       "Could not decode `ExecuteResponse::Ok::duration`:\n\tCould not decode `Duration`: Number of "
       "nanoseconds "
       "should not be higher than 10^9.\n"},
      {concat({{0x00}, kSampleBytes, {1, 0, 0, 0, 0, 0, 0, 0, 0x00}}),
       "Could not decode `ExecuteResponse::Ok::duration`:\n\tCould not decode `Duration(u64, u32)`:\n\t\tNot "
       "enough "
       "data to fill buffer\n"},
      {{0x00, 0x00},
       "Could not decode `ExecuteResponse::Ok::result_descriptor`:\n\tCould not decode "
       "`ValidationResult::new_validation_code`:\n\t\tCould not decode variant byte for `Option`:\n\t\t\tNot "
       "enough "
       "data to fill buffer\n"},
      {{0x01, 0x04, 0xC3},
       "Could not decode `ExecuteResponse::InvalidCandidate.0`:\n\tInvalid utf8 sequence\n"},
      {{0x03, 0x04},
       "Could not decode `ExecuteResponse::JobDied::err`:\n\tNot enough data to decode vector\n"},
      {{0x03, 0x00, 7, 0, 0},
       "Could not decode `ExecuteResponse::JobDied::job_pid`:\n\tNot enough data to fill buffer\n"},
      {{0x04, 0x04}, "Could not decode `ExecuteResponse::JobError.0`:\n\tNot enough data to decode vector\n"},
      {{0x05},
       "Could not decode `ExecuteResponse::InternalError.0`:\n\tCould not decode `InternalFailure`, failed "
       "to read "
       "variant byte:\n\t\tNot enough data to fill buffer\n"},
      {{0x05, 0x06},
       "Could not decode `ExecuteResponse::InternalError.0`:\n\tCould not decode `InternalFailure`, variant "
       "doesn't "
       "exist\n"},
      {{0x05, 0x02, 0x04},
       "Could not decode `ExecuteResponse::InternalError.0`:\n\tCould not decode "
       "`InternalFailure::CouldNotOpenFile.0`:\n\t\tNot enough data to decode vector\n"},
      {{0x05, 0x03, 0x00, 0x02},
       "Could not decode `ExecuteResponse::InternalError.0`:\n\tCould not decode "
       "`InternalFailure::CouldNotClearWorkerDir::path`:\n\t\tunexpected first byte decoding Option\n"},
      {{0x05, 0x05, 0x0C},
       "Could not decode `ExecuteResponse::InternalError.0`:\n\tCould not decode "
       "`InternalFailure::NonDeterministicPrepareError.0`:\n\t\tCould not decode `PrepareError`, variant "
       "doesn't "
       "exist\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_execute_response(c.bytes);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// A reply has two leading bytes before its value: the result byte, then the index within
// ExecuteJobResponse or JobError. So 0x00, 0x00 is a valid result, 0x00, 0x01 an invalid
// candidate, and 0x01, 0x00 a timeout. The length 0x34 is 52, four times the 13 letters of
// "execute: trap".
TEST(JobReply, EncodingsAndDebugForms) {
  struct Case {
    // The type named in each row, ExecuteJobResponse or JobError, selects the outer alternative
    // and with it the result byte.
    ExecuteJobReply reply;
    Bytes bytes;
    std::string debug;
  } cases[] = {
      {ExecuteJobResponse(execute_job_response::Ok{sample_result()}), concat({{0x00, 0x00}, kSampleBytes}),
       "Ok(Ok { result_descriptor: " + kSampleDebug + " })"},
      {ExecuteJobResponse(execute_job_response::InvalidCandidate{"execute: trap"}),
       concat({{0x00, 0x01, 0x34}, Bytes{'e', 'x', 'e', 'c', 'u', 't', 'e', ':', ' ', 't', 'r', 'a', 'p'}}),
       "Ok(InvalidCandidate(\"execute: trap\"))"},
      {JobError(job_error::TimedOut{}), {0x01, 0x00}, "Err(TimedOut)"},
      {JobError(job_error::Panic{"p"}), {0x01, 0x01, 0x04, 'p'}, "Err(Panic(\"p\"))"},
      {JobError(job_error::Kernel{"k"}), {0x01, 0x02, 0x04, 'k'}, "Err(Kernel(\"k\"))"},
      {JobError(job_error::CouldNotSpawnThread{"s"}),
       {0x01, 0x03, 0x04, 's'},
       "Err(CouldNotSpawnThread(\"s\"))"},
      {JobError(job_error::CpuTimeMonitorThread{"c"}),
       {0x01, 0x04, 0x04, 'c'},
       "Err(CpuTimeMonitorThread(\"c\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_execute_job_reply(c.reply), c.bytes) << c.debug;
    EXPECT_EQ(debug(c.reply), c.debug);
    auto back = decode_execute_job_reply(c.bytes);
    ASSERT_TRUE(back) << c.debug << ": " << back.error().display();
    // Variant equality compares the alternative as well as the content, so a Panic decoded as a
    // Kernel with the same text would fail here.
    EXPECT_EQ(*back, c.reply) << c.debug;
  }
}

// Works from the outside in: the result byte, the index on the Ok side, then the index and text on
// the error side. The unknown indexes are each one past the last: 2 for ExecuteJobResponse and 5
// for JobError.
TEST(JobReply, DecodeTexts) {
  struct Case {
    Bytes bytes;
    // Compared character for character, including capitals, tabs and the final line break, so the
    // wording here must match the decoder's exactly. The type is written `JobResponse` in these
    // texts, not ExecuteJobResponse.
    std::string display;
  } cases[] = {
      {{}, "Could not result variant byte for `Result`:\n\tNot enough data to fill buffer\n"},
      {{0x02}, "unexpected first byte decoding Result"},
      {{0x00},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode `JobResponse`, failed to read variant "
       "byte:\n\t\tNot "
       "enough data to fill buffer\n"},
      {{0x00, 0x02},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode `JobResponse`, variant doesn't exist\n"},
      {{0x00, 0x00},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode "
       "`JobResponse::Ok::result_descriptor`:\n\t\tCould not "
       "decode `ValidationResult::head_data`:\n\t\t\tCould not decode `HeadData.0`:\n\t\t\t\tNot enough data "
       "to fill "
       "buffer\n"},
      {{0x00, 0x01, 0x08, 'a'},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode `JobResponse::InvalidCandidate.0`:\n\t\tNot "
       "enough data "
       "to decode vector\n"},
      {{0x01},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `JobError`, failed to read variant "
       "byte:\n\t\tNot "
       "enough data to fill buffer\n"},
      {{0x01, 0x05},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `JobError`, variant doesn't exist\n"},
      {{0x01, 0x01, 0x04},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `JobError::Panic.0`:\n\t\tNot enough data "
       "to decode "
       "vector\n"},
      {{0x01, 0x02, 0x04, 0xFF},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `JobError::Kernel.0`:\n\t\tInvalid utf8 "
       "sequence\n"},
      {{0x01, 0x03},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `JobError::CouldNotSpawnThread.0`:\n\t\tNot "
       "enough "
       "data to fill buffer\n"},
      {{0x01, 0x04, 0x01, 0x00},
       "Could not decode `Result::Error(E)`:\n\tCould not decode "
       "`JobError::CpuTimeMonitorThread.0`:\n\t\tout of "
       "range decoding Compact<u32>\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_execute_job_reply(c.bytes);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Shows that the limit error survives the outer layers unchanged. Each layer adds its own
// description and one tab, which puts the limit text three tabs deep.
TEST(JobReply, UpwardMessageLimitInsideTheReply) {
  // The two zero bytes select Ok in the result and Ok in ExecuteJobResponse; the result body
  // starts right after them.
  Bytes body = concat({{0x00, 0x00}, result_with_counts(16385, 0)});
  auto r = decode_execute_job_reply(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Could not Decode `Result::Ok(T)`:\n\tCould not decode "
            "`JobResponse::Ok::result_descriptor`:\n\t\tCould not "
            "decode `ValidationResult::upward_messages`:\n\t\t\tBoundedVec exceeds its limit\n");
}

TEST(Handshake, EncodesTheParametersAndNamesTheFieldOnFailure) {
  using namespace kex_primitives::executor_param;
  Handshake h{kex_primitives::ExecutorParams{{MaxMemoryPages{2048}, EnableBulkMemory{}}}};
  // 0x08 announces two parameters. The first is index 0x01 with 2048 (0x0800) as four bytes,
  // lowest first; the second is index 0x07 alone, as EnableBulkMemory carries no value.
  const Bytes bytes = {0x08, 0x01, 0x00, 0x08, 0x00, 0x00, 0x07};
  EXPECT_EQ(encode_handshake(h), bytes);
  auto back = decode_handshake(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  // With no parameters the handshake is still one byte, the count 0, and not an empty message.
  EXPECT_EQ(encode_handshake(Handshake{}), (Bytes{0x00}));

  // One parameter is announced, but its index 8 is unknown. The error must name the handshake
  // field first, then the list, then the parameter type.
  auto bad = decode_handshake(Bytes{0x04, 0x08});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().display(),
      "Could not decode `Handshake::executor_params`:\n\tCould not decode `ExecutorParams.0`:\n\t\tCould not "
      "decode `ExecutorParam`, variant doesn't exist\n");
}

}  // namespace
}  // namespace kex_runling
