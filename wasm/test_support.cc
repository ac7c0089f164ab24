/*
 * Loads compiled modules from the fixture directory and builds others byte by byte. The builders
 * nest: section uses leb for the size and concat to join the pieces, and module_of puts the header
 * before finished sections.
 */
#include "wasm/test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvex_wasm::testing {

Bytes read_fixture(const std::string& name) {
  std::string path = std::string(KEX_WASM_FIXTURE_DIR) + "/" + name + ".wasm";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(KEX_WASM_FIXTURE_DIR)) {
    if (entry.path().extension() == ".wasm") names.push_back(entry.path().stem().string());
  }
  // Directory iteration order is unspecified, so sorting keeps the list the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

Bytes header() { return {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}; }

Bytes leb(std::size_t value) {
  Bytes out;
  // Testing after the push lets 0 still yield one byte; 300 gives AC 02, the high bit marking that
  // more follows.
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
  return out;
}

Bytes section(std::uint8_t id, const Bytes& payload) { return concat({{id}, leb(payload.size()), payload}); }

Bytes module_of(std::initializer_list<Bytes> sections) {
  Bytes out = header();
  // Sections are copied in the given order, with no check of ids or contents.
  for (const Bytes& s : sections) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace corvex_wasm::testing
