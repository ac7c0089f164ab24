// The native side of the execution benchmark: `NAME N` calls run(N) once to
// warm up, then times one more call. Prints "checksum C" and "seconds S";
// exits 1 when the two calls disagree.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "kernels/kernel.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s N\n", argv[0]);
    return 1;
  }
  uint32_t n = (uint32_t)strtoul(argv[1], NULL, 10);
  uint64_t warm = run(n);
  double start = now();
  uint64_t checksum = run(n);
  double seconds = now() - start;
  if (checksum != warm) {
    fprintf(stderr, "run(%" PRIu32 ") gave %" PRIu64 " then %" PRIu64 "\n", n, warm, checksum);
    return 1;
  }
  printf("checksum %" PRIu64 "\nseconds %.9f\n", checksum, seconds);
  return 0;
}
