// The bodies of the host functions, one per row of host_functions.def, in
// namespace kp_io::<interface>, named <function>_version_<n>. A Direct body
// takes the converted arguments; an Externalities body takes the current
// externalities first; an Allocator body takes the call's HostCallContext
// first. They are defined in the interface's source file (misc.cc, ...).
#pragma once

#include "client/executor/common/host_call_context.h"
#include "primitives/externalities/externalities.h"
#include "primitives/io/internal/kinds.h"
#include "primitives/io/internal/preprocessor.h"

namespace kp_io {

#define KEX_HOST_FUNCTION(interface, function, version, params, result, body)             \
  namespace interface {                                                                   \
  ::kp_io::internal::body_result::result function##_version_##version KEX_HF_BODY_PARAMS( \
      body, KEX_HF_UNPAREN params);                                                       \
  }
#include "primitives/io/host_functions.def"

}  // namespace kp_io
