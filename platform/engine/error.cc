/*
 * Grows an error's cause chain from the outside in and renders it flat or as a quoted debug
 * record.
 */
#include "platform/engine/error.h"

#include "support/debug.h"

namespace kex::engine {

Error Error::context(std::string outer) && {
  // The old message goes in front before it is replaced: "a" wrapped by "b", then "c", gives "c:
  // b: a".
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  return std::move(*this);
}

std::string Error::display() const {
  std::string out = message;
  for (const std::string& c : causes) out += ": " + c;
  return out;
}

std::string_view Error::root_cause() const { return causes.empty() ? message : causes.back(); }

std::string Error::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < causes.size(); ++i) list += (i ? ", " : "") + debug_quote(causes[i]);
  list += "]";
  return debug_record("Error", {{"message", debug_quote(message)}, {"causes", list}});
}

}  // namespace kex::engine
