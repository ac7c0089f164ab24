// The module reader and writer: bytes of a WebAssembly module (version 1 with
// the data count section) to a Module and back.
//
// The reader is strict about the container (magic, version, section ids,
// section order, exact section sizes) and permissive about meaning: it checks
// no index, no type and no limit. It reads in one pass without recursion and
// sizes no allocation from a declared count or length.
//
// Writing what was read gives the input back, except that every LEB128 number
// is written in its shortest form (and section and body sizes follow).
// Custom sections, their order and their bytes are kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wasm/byte_reader.h"
#include "wasm/module.h"
#include "wasm/module_error.h"

namespace corvex_wasm {

// Reads the whole slice. The first error ends the read; nothing partial is
// returned.
ModuleResult<Module> parse_module(std::span<const std::uint8_t> bytes);

// Writes the sections in list order, unchecked and unreordered. The only
// failure is a length or count that does not fit in 32 bits (Other), which no
// module from the reader holds.
ModuleResult<std::vector<std::uint8_t>> write_module(Module module);

}  // namespace corvex_wasm
