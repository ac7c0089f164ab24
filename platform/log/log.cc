#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/log/internal/filter.h"
#include "platform/log/internal/format.h"

namespace kex::log {
namespace internal {

std::atomic<int> g_max_level{0};

namespace {

class Subscriber {
 public:
  Subscriber(Filter filter, LineSink sink, bool ansi, const Subscriber* replaced)
      : filter_(std::move(filter)), sink_(std::move(sink)), ansi_(ansi), replaced_(replaced) {}

  const Filter& filter() const noexcept { return filter_; }
  bool ansi() const noexcept { return ansi_; }

  // `line` ends with its line feed.
  void write(std::string_view line) const {
    if (!sink_) {
      write_to_stderr(line);
      return;
    }
    const std::lock_guard lock(sink_mutex_);
    sink_(line.substr(0, line.size() - 1));
  }

 private:
  // One write(2) per line keeps lines of several processes sharing the
  // descriptor whole; the loop only continues a short write.
  static void write_to_stderr(std::string_view line) noexcept {
    while (!line.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  Filter filter_;
  LineSink sink_;
  bool ansi_;
  mutable std::mutex sink_mutex_;
  // Kept reachable rather than freed: another thread may still be using it.
  [[maybe_unused]] const Subscriber* replaced_;
};

// Written once by init_worker_logging (or by each install_test_subscriber).
// A subscriber is never freed, so a reader may keep using the one it loaded.
std::atomic<const Subscriber*> g_subscriber{nullptr};

// The innermost recording span of this thread.
thread_local SpanRecord* t_current_span = nullptr;

void publish_max_level(const Subscriber& subscriber) {
  g_max_level.store(subscriber.filter().max_level(), std::memory_order_release);
}

}  // namespace

bool enabled_by_filter(Level level, std::string_view target) {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return false;
  return level_number(level) <= subscriber->filter().level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  std::string line;
  line.reserve(96 + target.size() + message.size());
  const Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  format_line(line, std::chrono::system_clock::now(), t_current_span, event, subscriber->ansi());
  subscriber->write(line);
}

}  // namespace internal

std::optional<Level> max_level() {
  const int level = internal::g_max_level.load(std::memory_order_relaxed);
  if (level <= 0) return std::nullopt;
  return static_cast<Level>(level - 1);
}

void init_worker_logging() {
  if (internal::g_subscriber.load(std::memory_order_acquire) != nullptr) return;
  // Load the time-zone rules now: once the worker is sandboxed the zone files
  // are out of reach.
  ::tzset();
  const char* directives = std::getenv(std::string(kFilterVariable).c_str());
  // Colour escapes whether or not standard error is a terminal: the node
  // reads and keeps the lines as they are printed.
  auto* subscriber =
      new internal::Subscriber(internal::Filter::parse(directives ? directives : ""), nullptr, true, nullptr);
  const internal::Subscriber* expected = nullptr;
  if (!internal::g_subscriber.compare_exchange_strong(expected, subscriber, std::memory_order_acq_rel)) {
    delete subscriber;
    return;
  }
  internal::publish_max_level(*subscriber);
}

void install_test_subscriber(std::string_view directives, LineSink sink, bool ansi) {
  auto* subscriber = new internal::Subscriber(internal::Filter::parse(directives), std::move(sink), ansi,
                                              internal::g_subscriber.load(std::memory_order_acquire));
  internal::g_subscriber.store(subscriber, std::memory_order_release);
  internal::publish_max_level(*subscriber);
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto* record = new internal::SpanRecord{std::string(name), {}, internal::t_current_span};
  internal::format_fields(record->fields, std::span<const Field>(fields.begin(), fields.size()));
  internal::t_current_span = record;
  record_ = record;
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    close();
    record_ = std::exchange(other.record_, nullptr);
  }
  return *this;
}

void Span::close() noexcept {
  if (record_ == nullptr) return;
  // Spans usually close innermost first, but a span held in an object may
  // outlive one opened after it; unlink it wherever it sits.
  internal::SpanRecord** link = &internal::t_current_span;
  while (*link != nullptr && *link != record_) link = &(*link)->parent;
  if (*link == record_) {
    *link = record_->parent;
    delete record_;
  }
  // A span closed on a thread other than its own is left linked where it is
  // (and leaked) rather than freed under the other thread's stack.
  record_ = nullptr;
}

}  // namespace kex::log
