// LEB128 in the shortest form, as the binary format and the artifact write
// their numbers.
#pragma once

#include "support/byte_writer.h"

namespace kex::engine::internal {

using kex::append_leb;
using kex::append_sleb;

}  // namespace kex::engine::internal
