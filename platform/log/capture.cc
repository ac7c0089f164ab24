/*
 * Keeps the lines delivered to the test subscriber in mutex-guarded state that its callback
 * co-owns, so the callback can outlive the LogCapture.
 */
#include "platform/log/capture.h"

#include <mutex>

#include "platform/log/log.h"

namespace kex::log {

struct LogCapture::State {
  mutable std::mutex mutex;
  bool keeping = true;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(std::string_view directives) : state_(std::make_shared<State>()) {
  install_test_subscriber(directives, [state = state_](std::string_view line) {
    const std::lock_guard lock(state->mutex);
    if (state->keeping) state->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  const std::lock_guard lock(state_->mutex);
  state_->keeping = false;
  state_->lines.clear();
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(state_->mutex);
  // The copy is made under the lock, so later lines do not change it.
  return state_->lines;
}

}  // namespace kex::log
