// The misc interface: printing diagnostic values and reading the embedded
// version of a runtime's code.
#include <string>

#include "platform/log/log.h"
#include "primitives/externalities/extensions.h"
#include "primitives/externalities/scratch_externalities.h"
#include "primitives/io/internal/bodies.h"
#include "primitives/io/print.h"
#include "primitives/runtime-interface/marshal.h"
#include "support/panic.h"

namespace kp_io {

// The limit of 1026 exceeds the two edges together, 512 + 512 = 1024, so the head and tail of a
// shortened string never overlap. At 1027 bytes the dots stand for the three bytes 512 to 514.
std::string hex_display(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto append = [](std::string& out, std::span<const std::uint8_t> part) {
    for (std::uint8_t b : part) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
    }
  };
  std::string out;
  if (bytes.size() <= kHexDisplayFullLimit) {
    out.reserve(bytes.size() * 2);
    append(out, bytes);
    return out;
  }
  // Two edges at two digits per byte make 512 * 4 = 2048 characters, and the dots add 3.
  out.reserve(kHexDisplayEdge * 4 + 3);
  append(out, bytes.first(kHexDisplayEdge));
  out += "...";
  append(out, bytes.last(kHexDisplayEdge));
  return out;
}

namespace misc {

void print_hex_version_1(std::span<const std::uint8_t> data) { KEX_DEBUG(kPrintTarget, hex_display(data)); }

void print_num_version_1(std::uint64_t number) { KEX_DEBUG(kPrintTarget, std::to_string(number)); }

void print_utf8_version_1(std::span<const std::uint8_t> utf8) {
  // A result that tests true means the bytes are not UTF-8. The call then prints nothing and still
  // returns normally to the guest.
  if (kp_runtime_interface::check_utf8(utf8)) return;
  KEX_DEBUG(kPrintTarget, std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

std::optional<std::vector<std::uint8_t>> runtime_version_version_1(
    kp_externalities::Externalities& externalities, std::span<const std::uint8_t> wasm) {
  // The reader gets an object of its own, never the current externalities.
  kp_externalities::ScratchExternalities scratch;
  auto* extension = kp_externalities::extension_of<kp_externalities::ReadRuntimeVersionExt>(externalities);
  // A missing extension panics, while a reader that fails only yields nullopt and a debug event,
  // so the guest can tell "no version" from a returned one but never sees the reason.
  if (extension == nullptr) kex::panic("No `ReadRuntimeVersionExt` associated for the current context!");
  auto version = extension->reader().read_version(wasm, scratch);
  if (version) return std::move(version).value();
  KEX_DEBUG(kRuntimeVersionTarget, "cannot read version from the given runtime: " + version.error());
  return std::nullopt;
}

}  // namespace misc
}  // namespace kp_io
