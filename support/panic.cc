#include "support/panic.h"

namespace kex {

void panic(std::string text) { throw Panic(std::move(text)); }

PanicPayload current_panic_payload() noexcept {
  try {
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
