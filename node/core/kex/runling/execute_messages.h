// The execution protocol's messages: the Handshake the node sends once, the
// ExecuteResponse the worker sends for each request, and the job reply an
// execution job writes to its worker process over the pipe (a result of
// ExecuteJobResponse or JobError). The request itself is two frames, the raw
// parameters bytes and a TARNO duration (tarno::decode_duration).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/tarno.h"
#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/primitives/executor_params.h"
#include "support/duration.h"

namespace kex_runling {

struct Handshake {
  kex_primitives::ExecutorParams executor_params;
  bool operator==(const Handshake&) const = default;
};

// ---- the validation result ----

struct HeadData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const HeadData&) const = default;
  std::string debug() const;  // `HeadData([1, 2])`
};

struct ValidationCode {
  std::vector<std::uint8_t> bytes;
  bool operator==(const ValidationCode&) const = default;
  std::string debug() const;  // `ValidationCode([1, 2])`
};

// A parachain identifier.
struct Id {
  std::uint32_t value = 0;
  bool operator==(const Id&) const = default;
  std::string debug() const;  // `Id(7)`
};

struct OutboundHrmpMessage {
  Id recipient;
  std::vector<std::uint8_t> data;
  bool operator==(const OutboundHrmpMessage&) const = default;
  std::string debug() const;  // `OutboundHrmpMessage { recipient: Id(7), data: [1] }`
};

// A vector of at most kLimit entries. Decoding refuses a larger count with
// "BoundedVec exceeds its limit" before reading any entry; values built here
// are expected to respect the bound (the encoder writes what it holds).
template <class T>
struct BoundedVec {
  static constexpr std::uint32_t kLimit = 16384;
  std::vector<T> entries;
  bool operator==(const BoundedVec&) const = default;
};

using UpwardMessage = std::vector<std::uint8_t>;

// The decoded output of validate_block.
struct ValidationResult {
  HeadData head_data;
  std::optional<ValidationCode> new_validation_code;
  BoundedVec<UpwardMessage> upward_messages;
  BoundedVec<OutboundHrmpMessage> horizontal_messages;
  std::uint32_t processed_downward_messages = 0;
  std::uint32_t hrmp_watermark = 0;
  bool operator==(const ValidationResult&) const = default;
  // `ValidationResult { head_data: HeadData([..]), ..., hrmp_watermark: 0 }`,
  // the bounded vectors as `BoundedVec([..], 16384)`.
  std::string debug() const;
};

// ---- failures of the worker itself ----

namespace internal_failure {
struct HostCommunication {
  std::string text;
  bool operator==(const HostCommunication&) const = default;
};
struct CouldNotCreateLink {
  std::string text;
  bool operator==(const CouldNotCreateLink&) const = default;
};
struct CouldNotOpenFile {
  std::string text;
  bool operator==(const CouldNotOpenFile&) const = default;
};
struct CouldNotClearWorkerDir {
  std::string err;
  std::optional<std::string> path;
  bool operator==(const CouldNotClearWorkerDir&) const = default;
};
struct Kernel {
  std::string text;
  bool operator==(const Kernel&) const = default;
};
struct NonDeterministicPrepareError {
  kex_common::PrepareError error;
  bool operator==(const NonDeterministicPrepareError&) const = default;
};
}  // namespace internal_failure

// Index = wire index. The worker produces only CouldNotOpenFile and Kernel;
// the rest are carried for the node's sake.
using InternalFailure =
    std::variant<internal_failure::HostCommunication, internal_failure::CouldNotCreateLink,
                 internal_failure::CouldNotOpenFile, internal_failure::CouldNotClearWorkerDir,
                 internal_failure::Kernel, internal_failure::NonDeterministicPrepareError>;

// `Kernel("text")`, `CouldNotClearWorkerDir { err: "e", path: None }`,
// `NonDeterministicPrepareError(TimedOut)`.
std::string debug(const InternalFailure& f);

// ---- the reply to the node ----

namespace execute_response {
struct Ok {
  ValidationResult result_descriptor;
  kex::Duration duration;  // the job's CPU time
  bool operator==(const Ok&) const = default;
};
struct InvalidCandidate {
  std::string text;
  bool operator==(const InvalidCandidate&) const = default;
};
struct JobTimedOut {
  bool operator==(const JobTimedOut&) const = default;
};
struct JobDied {
  std::string err;
  std::int32_t job_pid = 0;
  bool operator==(const JobDied&) const = default;
};
struct JobError {
  std::string text;
  bool operator==(const JobError&) const = default;
};
struct InternalError {
  InternalFailure failure;
  bool operator==(const InternalError&) const = default;
};
}  // namespace execute_response

using ExecuteResponse =
    std::variant<execute_response::Ok, execute_response::InvalidCandidate, execute_response::JobTimedOut,
                 execute_response::JobDied, execute_response::JobError, execute_response::InternalError>;

// `Ok { result_descriptor: ValidationResult { .. }, duration: 1.5s }`,
// `InvalidCandidate("text")`, `JobTimedOut`, `JobDied { err: "x", job_pid: 7 }`,
// `JobError("text")`, `InternalError(Kernel("text"))`.
std::string debug(const ExecuteResponse& r);

// ---- the job's reply to its worker process ----

namespace execute_job_response {
struct Ok {
  ValidationResult result_descriptor;
  bool operator==(const Ok&) const = default;
};
struct InvalidCandidate {
  std::string text;
  bool operator==(const InvalidCandidate&) const = default;
};
}  // namespace execute_job_response

using ExecuteJobResponse = std::variant<execute_job_response::Ok, execute_job_response::InvalidCandidate>;
std::string debug(const ExecuteJobResponse& r);

namespace job_error {
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct Panic {
  std::string text;
  bool operator==(const Panic&) const = default;
};
struct Kernel {
  std::string text;
  bool operator==(const Kernel&) const = default;
};
struct CouldNotSpawnThread {
  std::string text;
  bool operator==(const CouldNotSpawnThread&) const = default;
};
struct CpuTimeMonitorThread {
  std::string text;
  bool operator==(const CpuTimeMonitorThread&) const = default;
};
}  // namespace job_error

using JobError = std::variant<job_error::TimedOut, job_error::Panic, job_error::Kernel,
                              job_error::CouldNotSpawnThread, job_error::CpuTimeMonitorThread>;

// "The job timed out", "An unexpected panic has occurred in the execution job: {}",
// "Error interfacing with the kernel: {}", "Could not spawn the requested thread: {}",
// "An error occurred in the CPU time monitor thread: {}".
std::string display(const JobError& e);
// `TimedOut`, `Panic("text")`, ...
std::string debug(const JobError& e);

// Ok(ExecuteJobResponse) or Err(JobError).
using ExecuteJobReply = std::variant<ExecuteJobResponse, JobError>;
std::string debug(const ExecuteJobReply& r);  // `Ok(InvalidCandidate("x"))`, `Err(TimedOut)`

// ---- codec ----
// Decoders report the innermost failure wrapped in the description of each
// enclosing field; bytes after a complete message are ignored.

tarno::Output encode_handshake(const Handshake& h);
// Failures: "Could not decode `Handshake::executor_params`".
tarno::DecodeResult<Handshake> decode_handshake(std::span<const std::uint8_t> body);

void encode_validation_result(tarno::Output& out, const ValidationResult& v);
// Failures: "Could not decode `ValidationResult::<field>`" around the field's
// own texts, e.g. "BoundedVec exceeds its limit" for 16385 upward messages.
tarno::DecodeResult<ValidationResult> decode_validation_result(tarno::SliceInput& in);
// The estimate the reply encoders reserve for a ValidationResult.
std::size_t encoded_size_hint(const ValidationResult& v);

void encode_internal_failure(tarno::Output& out, const InternalFailure& f);
tarno::DecodeResult<InternalFailure> decode_internal_failure(tarno::SliceInput& in);

tarno::Output encode_execute_response(const ExecuteResponse& r);
tarno::DecodeResult<ExecuteResponse> decode_execute_response(std::span<const std::uint8_t> body);

void encode_execute_job_response(tarno::Output& out, const ExecuteJobResponse& r);
// Failures name the type `JobResponse`.
tarno::DecodeResult<ExecuteJobResponse> decode_execute_job_response(tarno::SliceInput& in);

void encode_job_error(tarno::Output& out, const JobError& e);
tarno::DecodeResult<JobError> decode_job_error(tarno::SliceInput& in);

// The result byte (0 Ok, 1 Err), then the value.
tarno::Output encode_execute_job_reply(const ExecuteJobReply& r);
tarno::DecodeResult<ExecuteJobReply> decode_execute_job_reply(std::span<const std::uint8_t> body);

}  // namespace kex_runling
