// Lays the routines of one module out into a single image of machine code and
// resolves every reference between them, so that loading needs no relocation.
// Routines come from either code generator: the single-pass one hands over one
// routine at a time, the LLVM one a block per compiled chunk that defines many
// symbols. Blocks are appended in order, each at a 16-byte boundary, and may
// be dropped by the caller as soon as they are added.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/engine/compiler/codegen.h"
#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/module.h"
#include "support/result.h"

namespace kex::engine::internal {

// A symbol defined by a block, at `offset` within the block's bytes.
struct CodeDefinition {
  CodeSymbol symbol;
  std::uint32_t offset = 0;
};

class ImageBuilder {
 public:
  explicit ImageBuilder(const Module& module) : module_(module) {}

  // Appends a block that defines `definitions`; its relocations may refer to
  // symbols defined by any block, before or after it.
  void add(const MachineCode& code, std::span<const CodeDefinition> definitions);
  // A block holding one routine at its start.
  void add(const MachineCode& code, CodeSymbol symbol) {
    const CodeDefinition definition{symbol, 0};
    add(code, std::span<const CodeDefinition>(&definition, 1));
  }

  // Resolves every relocation. Fails when a symbol is undefined or defined
  // twice, a reference is out of range, or the module needs a routine that
  // no block defined (every defined function, stub and trampoline). The
  // code's function tiers stay empty: the builder does not know them.
  [[nodiscard]] Result<CompiledCode, Error> finish();

 private:
  struct PendingRelocation {
    std::uint64_t place = 0;  // in the image
    CodeRelocation relocation;
  };

  const Module& module_;
  std::vector<std::uint8_t> image_;
  std::vector<CodeDefinition> definitions_;  // offsets in the image
  std::vector<PendingRelocation> relocations_;
};

}  // namespace kex::engine::internal
