// Shared helpers of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/node_sim.h"

namespace kex_e2e {

// The worker programs of this build.
inline std::vector<std::string> worker_programs() { return {"forgeling", "runling"}; }

inline WorkerSpec worker_spec(const std::string& program) {
  WorkerSpec spec;
  spec.binary = built_worker_path(program);
  spec.program_word = program;
  return spec;
}

// Starts `spec`, failing the test when the worker does not connect.
inline NodeSim start_or_fail(WorkerSpec spec) {
  auto sim = NodeSim::start(std::move(spec));
  if (!sim) {
    ADD_FAILURE() << "worker did not start: " << sim.error().display();
    std::abort();
  }
  return std::move(sim).value();
}

inline bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace kex_e2e
