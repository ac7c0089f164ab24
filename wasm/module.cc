#include "wasm/module.h"

namespace corvex_wasm {

ExternalKind import_kind(const ImportDescriptor& descriptor) {
  return static_cast<ExternalKind>(descriptor.index());
}

std::uint8_t section_wire_id(const Section& section) {
  // By alternative: custom .. element keep their ids; data count is 12, code
  // 10, data 11.
  static constexpr std::uint8_t kWireIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 10, 11};
  return kWireIds[section.index()];
}

}  // namespace corvex_wasm
