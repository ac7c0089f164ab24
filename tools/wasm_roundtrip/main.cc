// wasm_roundtrip IN [OUT]: reads a module and writes it back (to OUT, or
// nowhere when only the reading is checked). A refused module prints the
// reader's error in its debug and display forms and exits with status 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "wasm/module_io.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s IN.wasm [OUT.wasm]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = corvex_wasm::parse_module(bytes);
  if (!parsed) {
    std::printf("%s\n%s\n", parsed.error().debug().c_str(), parsed.error().display().c_str());
    return 1;
  }
  std::size_t sections = parsed->sections.size();
  auto written = corvex_wasm::write_module(std::move(*parsed));
  if (!written) {
    std::printf("%s\n", written.error().debug().c_str());
    return 1;
  }
  std::printf("%zu sections, %zu bytes in, %zu bytes out%s\n", sections, bytes.size(), written->size(),
              *written == bytes ? " (identical)" : "");
  if (argc == 3) {
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(written->data()), static_cast<std::streamsize>(written->size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 2;
    }
  }
  return 0;
}
