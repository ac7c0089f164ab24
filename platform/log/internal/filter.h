// The per-target level filter parsed from KEX_LOG directives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kex::log::internal {

// Levels here are numbers: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
// Immutable once parsed, so any thread may read it.
class Filter {
 public:
  // Parses comma-separated directives (see init_worker_logging). Never fails:
  // an invalid directive is skipped.
  static Filter parse(std::string_view directives);

  // The level enabled for `target`: that of the longest directive target
  // that `target` starts with, else the default level.
  int level_for(std::string_view target) const noexcept;

  // The most verbose level of the default and of every directive.
  int max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    int level;
  };

  int default_level_ = 3;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kex::log::internal
