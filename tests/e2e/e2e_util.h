// Shared helpers of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/node_sim.h"

namespace kex_e2e {

inline const kex_common::SecurityStatus kNoSandbox{};
inline const kex_common::SecurityStatus kFullSandbox{true, true, true, true, true};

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

// The full sandbox needs namespaces, Landlock and seccomp; where the kernel
// refuses one the caller skips visibly.
bool full_sandbox_available();

}  // namespace kex_e2e
