/*
 * Pins the byte layout and the error wording of the worker messages by comparing them with literal
 * bytes and literal text. Values are encoded, compared, decoded again and checked against the
 * original, while damaged byte strings are decoded to see which field the error names. The
 * expected bytes share one scheme: a tag byte picks a variant, result or option, short lengths are
 * stored times four, and fixed-width integers are little-endian. An edit to an expected byte is a
 * change of format, so encoder and decoder must change together.
 */
#include "node/core/kex/common/prepare_messages.h"

#include <gtest/gtest.h>

#include "node/core/kex/common/frame_io.h"

namespace kex_common {
namespace {

using namespace prepare_error;
using Bytes = std::vector<std::uint8_t>;

Bytes encode_error(const PrepareError& e) {
  tarno::Output out;
  encode_prepare_error(out, e);
  return out;
}

// The length byte is four times the text length: "p" gives 0x04, and q followed by a quote gives
// 0x08. JobDied stores pid 7 as 07 00 00 00, and RenameTmpFile marks the present src with 0x01 and
// the absent dest with 0x00. The debug column also checks that quotes and newlines come out
// escaped.
TEST(PrepareError, EncodingsAndDebugForms) {
  struct Case {
    PrepareError error;
    Bytes bytes;
    std::string debug;
  } cases[] = {
      {Prevalidation{"p"}, {0x00, 0x04, 'p'}, "Prevalidation(\"p\")"},
      {Preparation{"q\""}, {0x01, 0x08, 'q', '"'}, "Preparation(\"q\\\"\")"},
      {RuntimeConstruction{""}, {0x02, 0x00}, "RuntimeConstruction(\"\")"},
      {JobError{"j"}, {0x03, 0x04, 'j'}, "JobError(\"j\")"},
      {TimedOut{}, {0x04}, "TimedOut"},
      {IoErr{"i"}, {0x05, 0x04, 'i'}, "IoErr(\"i\")"},
      {CreateTmpFile{"c"}, {0x06, 0x04, 'c'}, "CreateTmpFile(\"c\")"},
      {RenameTmpFile{"e", "s", std::nullopt},
       {0x07, 0x04, 'e', 0x01, 0x04, 's', 0x00},
       "RenameTmpFile { err: \"e\", src: Some(\"s\"), dest: None }"},
      {OutOfMemory{}, {0x08}, "OutOfMemory"},
      {ClearWorkerDir{"d"}, {0x09, 0x04, 'd'}, "ClearWorkerDir(\"d\")"},
      {JobDied{"x", 7}, {0x0A, 0x04, 0x78, 0x07, 0x00, 0x00, 0x00}, "JobDied { err: \"x\", job_pid: 7 }"},
      {Kernel{"k\n"}, {0x0B, 0x08, 'k', '\n'}, "Kernel(\"k\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_error(c.error), c.bytes) << c.debug;
    EXPECT_EQ(debug(c.error), c.debug);
    tarno::SliceInput in(c.bytes);
    auto back = decode_prepare_error(in);
    // Must be an assertion that leaves the test, because the next line reads the decoded value,
    // which a failed decode does not have.
    ASSERT_TRUE(back) << c.debug;
    EXPECT_EQ(*back, c.error);
  }
}

// Each input breaks at one chosen place. 0x0C is one past the last variant; 0x00 0x08 'a'
// announces two characters and holds one; in 0x07 0x00 0x05 the empty err is followed by 5, which
// is no option tag; 0x0A 0x00 0x01 leaves one byte of the four that job_pid needs.
TEST(PrepareError, DecodeTexts) {
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{0x0C}, "Could not decode `PrepareError`, variant doesn't exist"},
      {{},
       "Could not decode `PrepareError`, failed to read variant byte:\n\tNot enough data to fill buffer\n"},
      {{0x00, 0x08, 'a'},
       "Could not decode `PrepareError::Prevalidation.0`:\n\tNot enough data to decode vector\n"},
      {{0x07, 0x00, 0x05},
       "Could not decode `PrepareError::RenameTmpFile::src`:\n\tunexpected first byte decoding Option\n"},
      {{0x0A, 0x00, 0x01},
       "Could not decode `PrepareError::JobDied::job_pid`:\n\tNot enough data to fill buffer\n"},
      {{0x0B, 0x04, 0xFF}, "Could not decode `PrepareError::Kernel.0`:\n\tInvalid utf8 sequence\n"},
  };
  for (const auto& c : cases) {
    tarno::SliceInput in(c.bytes);
    auto r = decode_prepare_error(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(Replies, FixedBodies) {
  // The first byte is the result tag for an error and the second is the error's own variant, so an
  // error without fields takes two bytes.
  EXPECT_EQ(encode_job_reply(PrepareError(OutOfMemory{})), (Bytes{0x01, 0x08}));
  // The frame puts the body length in front as eight little-endian bytes, here 2, and leaves the
  // body as it was.
  EXPECT_EQ(frame_bytes(encode_job_reply(PrepareError(OutOfMemory{}))),
            (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x08}));
  EXPECT_EQ(encode_host_reply(PrepareError(TimedOut{})), (Bytes{0x01, 0x04}));
  tarno::Output stats;
  encode_memory_stats(stats, MemoryStats{});
  // The ten zeros are one byte for each of the two absent options, then eight for
  // peak_tracked_alloc.
  EXPECT_EQ(stats, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Replies, RoundTrips) {
  // The negative max_rss checks that the sign survives encoding and decoding.
  MemoryStats m{MemoryAllocationStats{10, 20}, -5, 30};
  PrepareJobResponse job{CompiledArtifact{{1, 2, 3}}, m};
  auto job_back = decode_job_reply(encode_job_reply(job));
  ASSERT_TRUE(job_back);
  EXPECT_EQ(std::get<PrepareJobResponse>(*job_back), job);

  ForgelingSuccess ok{std::string(64, 'a'), PrepareStats{kex::Duration(1, 5), m}};
  auto host_back = decode_host_reply(encode_host_reply(ok));
  ASSERT_TRUE(host_back);
  EXPECT_EQ(std::get<ForgelingSuccess>(*host_back), ok);
  EXPECT_EQ(debug(HostReply(ok)),
            "Ok(ForgelingSuccess { checksum: \"" + std::string(64, 'a') +
                "\", stats: PrepareStats { cpu_time_elapsed: 1.000000005s, memory_stats: MemoryStats { "
                "memory_tracker_stats: Some(MemoryAllocationStats { resident: 10, allocated: 20 }), max_rss: "
                "Some(-5), peak_tracked_alloc: 30 } } })");
  EXPECT_EQ(debug(JobReply(PrepareError(TimedOut{}))), "Err(TimedOut)");
}

// The nesting of the text follows the nesting of the types, one more tab per level. In 0x00 0x00
// 0x01 the bytes mean success, an empty artifact and a present tracker option, so the input ends
// at resident, five levels down. A bad result tag such as 0x02 fails before there is a level to
// name and gets the bare text.
TEST(Replies, DecodeTexts) {
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{0x02}, "unexpected first byte decoding Result"},
      {{0x00, 0x04},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode `JobResponse::artifact`:\n\t\tCould not "
       "decode `CompiledArtifact.0`:\n\t\t\tNot enough data to decode vector\n"},
      {{0x00, 0x00, 0x01},
       "Could not Decode `Result::Ok(T)`:\n\tCould not decode `JobResponse::memory_stats`:\n\t\t"
       "Could not decode `MemoryStats::memory_tracker_stats`:\n\t\t\tCould not decode "
       "`Option::Some(T)`:\n\t\t\t\tCould not decode `MemoryAllocationStats::resident`:\n\t\t\t\t\t"
       "Not enough data to fill buffer\n"},
      {{0x01, 0x0D},
       "Could not decode `Result::Error(E)`:\n\tCould not decode `PrepareError`, variant doesn't exist\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_job_reply(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Builds a valid message, then overwrites its tail in the encoded form, so that a test can present
// a nanosecond count or a kind outside the valid range.
Bytes prep_data_bytes(std::uint32_t nanos, std::uint8_t kind) {
  KexPrepData d;
  d.code = {0x00, 0x61, 0x73, 0x6D};
  d.code_hash.fill(0xAB);
  d.executor_params.params = {kex_primitives::executor_param::MaxMemoryPages{2048}};
  Bytes b = encode_kex_prep_data(d);
  // The duration and kind are the last 13 bytes: patch them.
  std::size_t at = b.size() - 13;
  // Eight little-endian bytes of seconds, set to 3.
  for (int i = 0; i < 8; ++i) b[at + i] = i == 0 ? 3 : 0;
  // Lowest byte first: 999'999'999 is 0x3B9AC9FF and is written as FF C9 9A 3B.
  for (int i = 0; i < 4; ++i) b[at + 8 + i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  b[at + 12] = kind;
  return b;
}

TEST(KexPrepData, DecodesAndNamesTheFailingField) {
  // 999'999'999 is the largest nanosecond count that still decodes; the case below with one more
  // is refused.
  auto ok = decode_kex_prep_data(prep_data_bytes(999'999'999, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, (Bytes{0x00, 0x61, 0x73, 0x6D}));
  EXPECT_EQ(ok->prep_timeout, kex::Duration(3, 999'999'999));
  EXPECT_EQ(ok->prep_kind, PrepareJobKind::Prechecking);
  EXPECT_EQ(ok->code_hash[31], 0xAB);

  // The short inputs stop inside a field. In 0x04 1 2 3 4 0xAB the code is the single byte 1,
  // which leaves four bytes for a hash of at least 32; 0x14 announces five bytes of code and none
  // follow.
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {prep_data_bytes(0, 2),
       "Could not decode `KexPrepData::prep_kind`:\n\tCould not decode `PrepareJobKind`, variant doesn't "
       "exist\n"},
      {prep_data_bytes(1'000'000'000, 0),
       "Could not decode `KexPrepData::prep_timeout`:\n\tCould not decode `Duration`: Number of nanoseconds "
       "should "
       "not be higher than 10^9.\n"},
      {{0x04, 1, 2, 3, 4, 0xAB},
       "Could not decode `KexPrepData::code_hash`:\n\tCould not decode `ValidationCodeHash.0`:\n\t\tNot "
       "enough data "
       "to fill buffer\n"},
      {{0x14}, "Could not decode `KexPrepData::code`:\n\tNot enough data to decode vector\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_kex_prep_data(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
  Bytes truncated = prep_data_bytes(0, 0);
  // Dropping the last byte removes the kind altogether, which must read as missing input and not
  // as the unknown variant that kind 2 gives.
  truncated.pop_back();
  EXPECT_EQ(decode_kex_prep_data(truncated).error().display(),
            "Could not decode `KexPrepData::prep_kind`:\n\tCould not decode `PrepareJobKind`, failed to read "
            "variant "
            "byte:\n\t\tNot enough data to fill buffer\n");
}

}  // namespace
}  // namespace kex_common
