// The preparation protocol: the request the node sends to forgeling, the
// reply forgeling sends back, and the reply a preparation job sends to its
// worker process over the job pipe. PrepareError also travels inside the
// execution worker's replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/tarno.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/duration.h"

namespace kex_common {

using ValidationCodeHash = std::array<std::uint8_t, 32>;

enum class PrepareJobKind : std::uint8_t { Compilation = 0, Prechecking = 1 };
std::string_view debug(PrepareJobKind kind);

struct KexPrepData {
  std::vector<std::uint8_t> code;
  ValidationCodeHash code_hash{};
  kex_primitives::ExecutorParams executor_params;
  kex::Duration prep_timeout;
  PrepareJobKind prep_kind = PrepareJobKind::Compilation;
};

struct MemoryAllocationStats {
  std::uint64_t resident = 0;
  std::uint64_t allocated = 0;
  bool operator==(const MemoryAllocationStats&) const = default;
  std::string debug() const;
};

struct MemoryStats {
  std::optional<MemoryAllocationStats> memory_tracker_stats;
  std::optional<std::int64_t> max_rss;
  std::uint64_t peak_tracked_alloc = 0;
  bool operator==(const MemoryStats&) const = default;
  std::string debug() const;
};

struct PrepareStats {
  kex::Duration cpu_time_elapsed;
  MemoryStats memory_stats;
  bool operator==(const PrepareStats&) const = default;
  std::string debug() const;
};

struct ForgelingSuccess {
  std::string checksum;  // BLAKE3, 64 lower-case hex digits
  PrepareStats stats;
  bool operator==(const ForgelingSuccess&) const = default;
  std::string debug() const;
};

struct CompiledArtifact {
  std::vector<std::uint8_t> bytes;
  bool operator==(const CompiledArtifact&) const = default;
};

struct PrepareJobResponse {
  CompiledArtifact artifact;
  MemoryStats memory_stats;
  bool operator==(const PrepareJobResponse&) const = default;
  std::string debug() const;
};

// The failures of one preparation request. Index = wire index.
namespace prepare_error {
struct Prevalidation {
  std::string text;
  bool operator==(const Prevalidation&) const = default;
};
struct Preparation {
  std::string text;
  bool operator==(const Preparation&) const = default;
};
struct RuntimeConstruction {
  std::string text;
  bool operator==(const RuntimeConstruction&) const = default;
};
struct JobError {
  std::string text;
  bool operator==(const JobError&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct IoErr {
  std::string text;
  bool operator==(const IoErr&) const = default;
};
struct CreateTmpFile {
  std::string text;
  bool operator==(const CreateTmpFile&) const = default;
};
struct RenameTmpFile {
  std::string err;
  std::optional<std::string> src;
  std::optional<std::string> dest;
  bool operator==(const RenameTmpFile&) const = default;
};
struct OutOfMemory {
  bool operator==(const OutOfMemory&) const = default;
};
struct ClearWorkerDir {
  std::string text;
  bool operator==(const ClearWorkerDir&) const = default;
};
struct JobDied {
  std::string err;
  std::int32_t job_pid = 0;
  bool operator==(const JobDied&) const = default;
};
struct Kernel {
  std::string text;
  bool operator==(const Kernel&) const = default;
};
}  // namespace prepare_error

using PrepareError =
    std::variant<prepare_error::Prevalidation, prepare_error::Preparation, prepare_error::RuntimeConstruction,
                 prepare_error::JobError, prepare_error::TimedOut, prepare_error::IoErr,
                 prepare_error::CreateTmpFile, prepare_error::RenameTmpFile, prepare_error::OutOfMemory,
                 prepare_error::ClearWorkerDir, prepare_error::JobDied, prepare_error::Kernel>;

// `Prevalidation("text")`, `TimedOut`, `JobDied { err: "x", job_pid: 7 }`.
std::string debug(const PrepareError& e);

// A host reply is Ok(ForgelingSuccess) or Err(PrepareError); a job reply is
// Ok(PrepareJobResponse) or Err(PrepareError).
using HostReply = std::variant<ForgelingSuccess, PrepareError>;
using JobReply = std::variant<PrepareJobResponse, PrepareError>;
std::string debug(const HostReply& r);
std::string debug(const JobReply& r);

void encode_prepare_error(tarno::Output& out, const PrepareError& e);
tarno::DecodeResult<PrepareError> decode_prepare_error(tarno::SliceInput& in);

void encode_memory_stats(tarno::Output& out, const MemoryStats& m);
tarno::DecodeResult<MemoryStats> decode_memory_stats(tarno::SliceInput& in);

tarno::Output encode_kex_prep_data(const KexPrepData& d);
tarno::DecodeResult<KexPrepData> decode_kex_prep_data(std::span<const std::uint8_t> body);
// The same, taking over the frame body: the code keeps the body's buffer
// instead of being copied out of it.
tarno::DecodeResult<KexPrepData> decode_kex_prep_data(std::vector<std::uint8_t>&& body);

tarno::Output encode_host_reply(const HostReply& r);
tarno::DecodeResult<HostReply> decode_host_reply(std::span<const std::uint8_t> body);

tarno::Output encode_job_reply(const JobReply& r);
tarno::DecodeResult<JobReply> decode_job_reply(std::span<const std::uint8_t> body);
// The same, taking over the frame body: an artifact keeps the body's buffer.
tarno::DecodeResult<JobReply> decode_job_reply(std::vector<std::uint8_t>&& body);

// The body of encode_job_reply in three pieces that are written one after
// the other, so that an artifact goes out of its own buffer uncopied: the
// bytes before the artifact, the artifact (empty for an error), the bytes after.
struct JobReplyPieces {
  tarno::Output head;
  std::span<const std::uint8_t> artifact;
  tarno::Output tail;
};
JobReplyPieces encode_job_reply_pieces(const JobReply& r);

}  // namespace kex_common
