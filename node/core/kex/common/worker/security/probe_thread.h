#pragma once

#include <functional>
#include <string>

#include "node/core/kex/common/worker/job.h"
#include "support/result.h"

namespace kex_common {

// Runs a sandbox step in a new thread and waits for it: the restriction falls
// on that thread alone. A panic there becomes `make_panic(text)`.
template <class E>
kex::Result<void, E> run_probe_thread(std::function<kex::Result<void, E>()> step,
                                      std::function<E(std::string)> make_panic) {
  std::optional<kex::Result<void, E>> result;
  std::string panic_text;
  bool panicked = false;
  auto thread = internal::start_thread("probe", 0, [&] {
    try {
      result.emplace(step());
    } catch (...) {
      panicked = true;
      panic_text = panic_payload_text();
    }
  });
  if (!thread) return kex::Err(make_panic(thread.error().display()));
  pthread_join(*thread, nullptr);
  if (panicked) return kex::Err(make_panic(panic_text));
  return std::move(*result);
}

}  // namespace kex_common
