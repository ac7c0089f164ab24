/*
 * Throws panics and turns a caught exception into reportable text.
 */
#include "support/panic.h"

#include "support/result.h"

namespace kex {

void panic(std::string text) { throw Panic(std::move(text)); }

namespace internal {
void result_misuse(const char* text) { panic(text); }
}  // namespace internal

PanicPayload current_panic_payload() noexcept {
  try {
    // Rethrows the exception being handled, so call this only inside a catch block; otherwise the
    // program terminates.
    throw;
  } catch (const Panic& p) {
    return {true, p.text()};
  } catch (const std::exception& e) {
    return {true, e.what()};
  } catch (...) {
    return {false, {}};
  }
}

}  // namespace kex
