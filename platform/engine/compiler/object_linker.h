// Links the relocatable object of one module into a single image whose code
// only refers to itself, PC-relative, so it runs wherever it is mapped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/error.h"
#include "support/result.h"

namespace kex::engine::internal {

struct LinkedImage {
  std::vector<std::uint8_t> image;
  std::vector<std::uint32_t> offsets;  // of the requested symbols, in order
};

// Lays out the allocated sections of the ELF object, resolves every
// relocation (only PC-relative kinds within the image are accepted) and
// returns the image with the offsets of `symbols`. Fails on an undefined
// symbol, a writable data section or an unsupported relocation.
[[nodiscard]] Result<LinkedImage, Error> link_object(std::span<const std::uint8_t> object,
                                                     const std::vector<std::string>& symbols);

}  // namespace kex::engine::internal
