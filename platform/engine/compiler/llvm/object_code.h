// The relocatable object LLVM emits for one chunk, as a block for the image
// builder: the bytes of its allocated sections laid out in order, the
// references inside the block resolved, the references to routines of other
// blocks (undefined symbols f<N>, s<N>, t<N>) left as relocations, and the
// routines it defines.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/engine/compiler/image_builder.h"
#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/error.h"
#include "support/result.h"

namespace kex::engine::internal::llvm_tier {

struct ObjectCode {
  MachineCode code;
  std::vector<CodeDefinition> definitions;
};

// Fails on a writable section, a relocation that is not PC-relative, or a
// symbol that names no routine of the module's kinds.
[[nodiscard]] Result<ObjectCode, Error> convert_object(std::span<const std::uint8_t> object);

}  // namespace kex::engine::internal::llvm_tier
