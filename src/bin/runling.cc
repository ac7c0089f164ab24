/*
 * Runs runling_entry as a worker process through the shared worker_main.
 */
#include "node/core/kex/runling/runling.h"

#include "node/core/kex/common/worker_main.h"

int main(int argc, char** argv) {
  return kex_common::worker_main(argc, argv, "runling", kex_runling::runling_entry);
}
