// Deserialising corrupted artifacts: the input is a list of edits (a 3-byte
// position and an XOR mask each) applied to a real artifact, whose length is
// then cut by the first two bytes. Every outcome must be an error or a
// module, never a crash.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/engine/engine.h"

namespace {

struct Target {
  kex::engine::Engine engine;
  std::vector<std::uint8_t> artifact;
};

Target* make_target() {
  std::ifstream in(KEX_SOURCE_DIR "/platform/engine/testdata/basics.wasm", std::ios::binary);
  std::vector<std::uint8_t> wasm(std::istreambuf_iterator<char>(in), {});
  auto engine = *kex::engine::Engine::create(kex::engine::Config{});
  auto artifact = engine.precompile(wasm);
  if (!artifact) __builtin_trap();
  return new Target{engine, *artifact};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Target* target = make_target();
  std::vector<std::uint8_t> bytes = target->artifact;
  if (size >= 2) {
    const std::size_t cut = (std::size_t{data[0]} << 8 | data[1]) % (bytes.size() + 1);
    for (std::size_t i = 2; i + 4 <= size; i += 4) {
      const std::size_t at =
          (std::size_t{data[i]} << 16 | std::size_t{data[i + 1]} << 8 | data[i + 2]) % bytes.size();
      bytes[at] ^= data[i + 3];
    }
    if (data[0] & 0x80) bytes.resize(cut);
  }
  auto module = target->engine.deserialize(bytes);
  (void)module;
  return 0;
}
