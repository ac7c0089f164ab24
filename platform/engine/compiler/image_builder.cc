/*
 * Gathers machine code blocks into one growing byte image and, once all are in, patches every
 * reference between them. Adding a block only records where its symbols and relocations land.
 * Finishing then fills a table with all the definitions before it touches a relocation, which is
 * why a block may call a routine added later. The offsets it returns are read back from that same
 * table, so a gap in the table is an error and not a wrong offset.
 */
#include "platform/engine/compiler/image_builder.h"

#include <cstring>
#include <limits>
#include <string>

namespace kex::engine::internal {
namespace {

constexpr std::size_t kBlockAlignment = 16;
// Padding between blocks: int3, so a stray jump into it stops at once.
constexpr std::uint8_t kPadding = 0xCC;

const char* kind_name(CodeSymbol::Kind kind) {
  switch (kind) {
    case CodeSymbol::Kind::Function:
      return "function";
    case CodeSymbol::Kind::Stub:
      return "stub";
    case CodeSymbol::Kind::Trampoline:
      return "trampoline";
  }
  return "routine";
}

std::string symbol_text(CodeSymbol symbol) {
  return std::string(kind_name(symbol.kind)) + " " + std::to_string(symbol.index);
}

// Where each symbol of the module lands: one table per kind, indexed by the
// symbol's own index; kUndefined until a block defines it.
class SymbolTable {
 public:
  // Wider than the 32-bit offsets stored in the table, so no real offset, not even 0, can be taken
  // for it.
  static constexpr std::uint64_t kUndefined = std::numeric_limits<std::uint64_t>::max();

  // The module's function indices count the imports first, so imported_funcs must not exceed the
  // size of func_types, or the subtraction would wrap.
  explicit SymbolTable(const Module& m)
      : functions_(m.func_types.size() - m.imported_funcs, kUndefined),
        stubs_(m.imported_funcs, kUndefined),
        trampolines_(m.types.size(), kUndefined),
        imported_(m.imported_funcs) {}

  // The slot of `symbol`, or null when the module has no such routine.
  std::uint64_t* slot(CodeSymbol symbol) {
    switch (symbol.kind) {
      case CodeSymbol::Kind::Function:
        // Function symbols carry the module-wide index. With one import, function 1 is slot 0 and
        // function 0 is refused, since an import has only a stub. Testing against imported_ first
        // keeps the unsigned subtraction from wrapping.
        if (symbol.index < imported_ || symbol.index - imported_ >= functions_.size()) return nullptr;
        return &functions_[symbol.index - imported_];
      case CodeSymbol::Kind::Stub:
        return symbol.index < stubs_.size() ? &stubs_[symbol.index] : nullptr;
      case CodeSymbol::Kind::Trampoline:
        return symbol.index < trampolines_.size() ? &trampolines_[symbol.index] : nullptr;
    }
    return nullptr;
  }

  // The offsets of one kind, in index order; fails on the first undefined.
  static Result<std::vector<std::uint32_t>, Error> offsets(const std::vector<std::uint64_t>& table,
                                                           CodeSymbol::Kind kind, std::uint32_t first_index) {
    std::vector<std::uint32_t> out;
    out.reserve(table.size());
    for (std::size_t k = 0; k < table.size(); ++k) {
      // first_index turns the slot back into the module's index for the message: slot 1 after one
      // import is reported as function 2.
      if (table[k] == kUndefined)
        return Err(Error::text("generated code lacks the " +
                               symbol_text(CodeSymbol{kind, first_index + static_cast<std::uint32_t>(k)})));
      out.push_back(static_cast<std::uint32_t>(table[k]));
    }
    return out;
  }

  const std::vector<std::uint64_t>& functions() const { return functions_; }
  const std::vector<std::uint64_t>& stubs() const { return stubs_; }
  const std::vector<std::uint64_t>& trampolines() const { return trampolines_; }
  std::uint32_t imported() const { return imported_; }

 private:
  std::vector<std::uint64_t> functions_, stubs_, trampolines_;
  std::uint32_t imported_;
};

}  // namespace

void ImageBuilder::add(const MachineCode& code, std::span<const CodeDefinition> definitions) {
  // Rounds up to the next multiple of 16: a size of 6 gives 16, 24 gives 32, and 0 or 16 stay as
  // they are. Offsets in the block are relative to its own start, so base is added to each of them
  // below.
  const std::size_t base = (image_.size() + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  image_.resize(base, kPadding);
  image_.insert(image_.end(), code.bytes.begin(), code.bytes.end());
  // A definition lies within the image, which finish() keeps below 2 GiB.
  for (const CodeDefinition& d : definitions)
    definitions_.push_back(CodeDefinition{d.symbol, static_cast<std::uint32_t>(base + d.offset)});
  for (const CodeRelocation& r : code.relocations)
    relocations_.push_back(PendingRelocation{base + r.offset, r});
}

Result<CompiledCode, Error> ImageBuilder::finish() {
  if (image_.size() > 0x7FFFFFFF) return Err(Error::text("generated code exceeds 2 GiB"));
  SymbolTable table(module_);
  for (const CodeDefinition& d : definitions_) {
    std::uint64_t* slot = table.slot(d.symbol);
    if (slot == nullptr)
      return Err(Error::text("generated code defines an unknown " + symbol_text(d.symbol)));
    if (*slot != SymbolTable::kUndefined)
      return Err(Error::text("generated code defines the " + symbol_text(d.symbol) + " twice"));
    *slot = d.offset;
  }
  // Runs after the loop above has placed every symbol, so forward and backward references resolve
  // alike. The patch overwrites the field without reading it, and the addend comes from the
  // relocation alone.
  for (const PendingRelocation& p : relocations_) {
    std::uint64_t* slot = table.slot(p.relocation.target);
    if (slot == nullptr || *slot == SymbolTable::kUndefined)
      return Err(Error::text("generated code refers to an undefined " + symbol_text(p.relocation.target)));
    if (p.place + 4 > image_.size()) return Err(Error::text("relocation out of range"));
    // The displacement is target plus addend minus place. For a target at 18, addend -4 and place
    // 1 it is 13, which counted from the end of the field at 5 gives 18. The sum is taken in 64
    // bits so that the range check sees the true value.
    const std::int64_t value =
        static_cast<std::int64_t>(*slot) + p.relocation.addend - static_cast<std::int64_t>(p.place);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
      return Err(Error::text("relocation out of range"));
    const auto v = static_cast<std::int32_t>(value);
    // The place need not be aligned to 4 bytes, hence memcpy and not a store through a pointer.
    std::memcpy(image_.data() + p.place, &v, 4);
  }
  CompiledCode code;
  code.function_offsets =
      KEX_TRY(SymbolTable::offsets(table.functions(), CodeSymbol::Kind::Function, table.imported()));
  code.stub_offsets = KEX_TRY(SymbolTable::offsets(table.stubs(), CodeSymbol::Kind::Stub, 0));
  code.trampoline_offsets =
      KEX_TRY(SymbolTable::offsets(table.trampolines(), CodeSymbol::Kind::Trampoline, 0));
  // Moved only after all three offset tables are complete, so a missing routine is reported while
  // the builder still holds its image.
  code.image = std::move(image_);
  definitions_.clear();
  relocations_.clear();
  return code;
}

}  // namespace kex::engine::internal
