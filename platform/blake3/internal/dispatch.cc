#include "platform/blake3/internal/compress.h"

namespace kex::blake3::internal {

bool is_supported(const Backend& backend) {
#if defined(__x86_64__) || defined(__i386__)
  // libgcc reports AVX2 only when the OS also saves the YMM registers.
  if (backend.hash_many == hash_many_avx2) return __builtin_cpu_supports("avx2");
  if (backend.hash_many == hash_many_sse41) return __builtin_cpu_supports("sse4.1");
#else
  if (backend.hash_many != hash_many_portable) return false;
#endif
  return true;
}

const Backend& best_backend() {
  if (is_supported(kAvx2)) return kAvx2;
  if (is_supported(kSse41)) return kSse41;
  return kPortable;
}

}  // namespace kex::blake3::internal
