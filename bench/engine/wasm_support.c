// The library functions the compiler may call on its own (struct copies,
// zeroed arrays), for the WebAssembly build only: the native build takes
// them from libc.
#include <stddef.h>
#include <stdint.h>

void* memcpy(void* to, const void* from, size_t length) {
  uint8_t* t = to;
  const uint8_t* f = from;
  for (size_t i = 0; i < length; ++i) t[i] = f[i];
  return to;
}

void* memmove(void* to, const void* from, size_t length) {
  uint8_t* t = to;
  const uint8_t* f = from;
  if (t < f) {
    for (size_t i = 0; i < length; ++i) t[i] = f[i];
  } else {
    for (size_t i = length; i > 0; --i) t[i - 1] = f[i - 1];
  }
  return to;
}

void* memset(void* to, int value, size_t length) {
  uint8_t* t = to;
  for (size_t i = 0; i < length; ++i) t[i] = (uint8_t)value;
  return to;
}
