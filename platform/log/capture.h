// For tests that check log lines: a subscriber that keeps every line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kex::log {

// Installs (with install_test_subscriber, replacing any subscriber) a
// subscriber with the given filter directives and no colour escapes that keeps
// each line, without its line feed. After the capture is destroyed, lines of
// the still-installed subscriber are dropped. Lines of a forked child stay in
// the child.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, oldest first.
  std::vector<std::string> lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kex::log
