// Helpers of the module tests: fixtures and modules written by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvex_wasm::testing {

using Bytes = std::vector<std::uint8_t>;

// A generated fixture module (testdata/<name>.wat or .c, built with the tests).
Bytes read_fixture(const std::string& name);

// The fixture names: every .wat, and the wasm-ld outputs of the C sources.
std::vector<std::string> fixture_names();

// An unsigned LEB128 number in its shortest form.
Bytes leb(std::size_t value);

// The eight header bytes of a version-1 module.
Bytes header();

// A section: id, size (shortest form), payload.
Bytes section(std::uint8_t id, const Bytes& payload);

// Header followed by the given sections.
Bytes module_of(std::initializer_list<Bytes> sections);

// a + b.
Bytes concat(std::initializer_list<Bytes> parts);

}  // namespace corvex_wasm::testing
