// For tests: runs `body` on a new thread with exactly `stack_bytes` of stack
// and waits for it, to show that code does not recurse as deep as its input.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace kex::testing {

// False when the thread could not be started.
inline bool run_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, trampoline, &body) == 0;
  pthread_attr_destroy(&attr);
  return ok && pthread_join(thread, nullptr) == 0;
}

}  // namespace kex::testing
