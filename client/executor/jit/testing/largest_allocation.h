// The test binary's replacement of the global operator new, remembering the
// largest size requested, to show that a step allocates no large buffer.
#pragma once

#include <cstddef>

namespace kc_executor_jit::testing {

// False under AddressSanitizer, which keeps its own operator new: the tests
// that look at allocation sizes skip then.
bool largest_allocation_tracked();
void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace kc_executor_jit::testing
