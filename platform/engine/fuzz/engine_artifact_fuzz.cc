// Deserialising corrupted artifacts: the input is a list of edits (a 3-byte
// position and an XOR mask each) applied to a real artifact, whose length is
// then cut by the first two bytes. Every outcome must be an error or a
// module, never a crash. With bit 0x40 of the first byte the checksum is
// made to match the edited bytes, so that the edits reach the checks behind
// it (lengths, offsets, regions, the data image, the module's metadata).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/internal/artifact.h"

namespace {

struct Target {
  kex::engine::Engine engine;
  std::vector<std::uint8_t> artifact;
};

// basics.wasm with two data segments: one the artifact's data image holds,
// one past the image's limit, kept in the metadata and copied.
std::vector<std::uint8_t> module_with_data() {
  std::ifstream in(KEX_SOURCE_DIR "/platform/engine/testdata/basics.wasm", std::ios::binary);
  std::vector<std::uint8_t> wasm(std::istreambuf_iterator<char>(in), {});
  const std::vector<std::uint8_t> data = {11,   17, 2,    0,    0x41, 0x80, 0x20, 0x0B, 2,   0xAB,
                                          0xCD, 0,  0x41, 0xF0, 0xFF, 0x03, 0x0B, 1,    0xEF};
  wasm.insert(wasm.end(), data.begin(), data.end());
  return wasm;
}

Target* make_target() {
  kex::engine::Config config;
  config.dense_image_size = 8192;
  auto engine = *kex::engine::Engine::create(config);
  auto artifact = engine.precompile(module_with_data());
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
    if ((data[0] & 0x40) && bytes.size() >= kex::engine::internal::kChecksummedFrom)
      kex::engine::internal::store_artifact_checksum(bytes);
  }
  auto module = target->engine.deserialize(bytes);
  (void)module;
  return 0;
}
