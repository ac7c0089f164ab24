// Structured logging: events and spans with a target, a level and fields,
// filtered per target and written as one line each on standard error.
//
// A process has at most one subscriber. `init_worker_logging()` installs it
// (first thing in a worker's main); until then every event and span is
// disabled and costs one relaxed atomic load. Events are emitted with the
// KEX_ERROR .. KEX_TRACE macros, spans opened with KEX_SPAN:
//
//   KEX_WARN(kLogTarget, "quitting", {"worker_info", info.debug()});
//   kex::log::Span span = KEX_SPAN(kex::log::Level::Trace, "kp_io::hashing", "blake2_256_version_1");
//
// While a span is open on a thread, every event of that thread shows the span
// (and the spans around it) before its target:
//
//   Dec 18 23:04:05.123 TRACE outer{a=1}:inner: kp_io::hashing: message key=value
//
// Every function here may be called from any thread, and from a child made by
// fork or clone.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace kex::log {

// The environment variable holding the filter directives.
inline constexpr std::string_view kFilterVariable = "KEX_LOG";

// Ordered from the least to the most verbose.
enum class Level { Error, Warn, Info, Debug, Trace };

// One key-value pair of an event or span. Both views need only live until the
// macro that takes the field returns.
struct Field {
  std::string_view name;
  std::string_view value;
};

// Whether an event or span at `level` on `target` passes the installed
// subscriber's filter. False when no subscriber is installed. Does not
// allocate.
inline bool enabled(Level level, std::string_view target);

// The most verbose level that the filter enables for any target, or nullopt
// when everything is off (also before a subscriber is installed).
std::optional<Level> max_level();

// Installs the process-wide subscriber: lines on standard error, always with
// colour escapes (a pipe gets them as a terminal does), filtered by the directives in
// the environment variable KEX_LOG, read once here. A directive is a bare
// level ("error", "warn", "info", "debug", "trace", "off") setting the
// default, or "target=level" for the targets that start with `target`; the
// longest matching target wins, later directives replace earlier ones with the
// same target, and invalid directives are ignored. The default level is info.
// Does nothing if a subscriber is already installed.
void init_worker_logging();

// Receives each formatted line, without its line feed. Calls are serialised,
// so a sink must not log itself.
using LineSink = std::function<void(std::string_view line)>;

// For tests: installs a subscriber with the given filter directives (the
// syntax of KEX_LOG) that hands each line to `sink`, replacing any subscriber
// installed before (the old one is not freed, so threads still using it stay
// safe). `ansi` turns the colour escapes on.
void install_test_subscriber(std::string_view directives, LineSink sink, bool ansi = false);

namespace internal {
struct SpanRecord;
}

// A span: while it is open, the events of the opening thread show its name and
// fields. It opens (and is entered) on construction and closes on destruction,
// which must happen on the opening thread. A default-constructed span, or one
// that the filter disabled, records nothing and owns nothing. Move-only.
class [[nodiscard]] Span {
 public:
  Span() noexcept = default;
  // Opens the span; it records only if `level` is enabled for `target`.
  Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields);
  Span(Span&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() {
    if (record_ != nullptr) close();
  }

  bool is_recording() const noexcept { return record_ != nullptr; }

 private:
  void close() noexcept;

  internal::SpanRecord* record_ = nullptr;
};

namespace internal {

// 0 when everything is off, otherwise 1 (error) .. 5 (trace): the most verbose
// level of any directive of the installed subscriber.
extern std::atomic<int> g_max_level;

constexpr int level_number(Level level) { return static_cast<int>(level) + 1; }

bool enabled_by_filter(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace internal

inline bool enabled(Level level, std::string_view target) {
  if (internal::level_number(level) > internal::g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return internal::enabled_by_filter(level, target);
}

}  // namespace kex::log

// Emits an event when `level` is enabled for `target`. `message` yields a
// string or string_view; each field is {"name", value} with a string value.
// `level` and `target` are evaluated once; the message and fields are not
// evaluated at all when the event is filtered out.
#define KEX_EVENT(level, target, message, ...)                                               \
  do {                                                                                       \
    const ::kex::log::Level kex_log_level_ = (level);                                        \
    const ::std::string_view kex_log_target_ = (target);                                     \
    if (::kex::log::enabled(kex_log_level_, kex_log_target_)) {                              \
      ::kex::log::internal::emit(kex_log_level_, kex_log_target_, (message), {__VA_ARGS__}); \
    }                                                                                        \
  } while (false)

#define KEX_ERROR(target, message, ...) KEX_EVENT(::kex::log::Level::Error, target, message, __VA_ARGS__)
#define KEX_WARN(target, message, ...) KEX_EVENT(::kex::log::Level::Warn, target, message, __VA_ARGS__)
#define KEX_INFO(target, message, ...) KEX_EVENT(::kex::log::Level::Info, target, message, __VA_ARGS__)
#define KEX_DEBUG(target, message, ...) KEX_EVENT(::kex::log::Level::Debug, target, message, __VA_ARGS__)
#define KEX_TRACE(target, message, ...) KEX_EVENT(::kex::log::Level::Trace, target, message, __VA_ARGS__)

// An expression yielding a kex::log::Span: recording when `level` is enabled
// for `target`, otherwise an empty span; the name and fields are evaluated only
// in the first case. `level` and `target` should be plain values: they are
// evaluated twice when the span records.
#define KEX_SPAN(level, target, name, ...)                                                             \
  (::kex::log::enabled((level), (target)) ? ::kex::log::Span((level), (target), (name), {__VA_ARGS__}) \
                                          : ::kex::log::Span())
