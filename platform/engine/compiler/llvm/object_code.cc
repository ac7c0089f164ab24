/*
 * Turns one relocatable x86-64 ELF object into a contiguous block of bytes with its open
 * references and the routines it defines. `lay_out` gives the non-empty allocated sections their
 * offsets; `convert_object` then copies contents there, resolves relocations, and last reads the
 * function symbols. These passes share the map from section index to base offset, and a section
 * absent from that map is not part of the block. Copying must precede relocation, since a later
 * copy would overwrite the patched fields. A failure at any step returns an error in place of a
 * partial block.
 */
#include "platform/engine/compiler/llvm/object_code.h"

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

namespace kex::engine::internal::llvm_tier {
namespace {

std::string take_error(llvm::Error e) { return llvm::toString(std::move(e)); }

bool is_allocated(const llvm::object::SectionRef& s) {
  return (llvm::object::ELFSectionRef(s).getFlags() & llvm::ELF::SHF_ALLOC) != 0;
}

// f<N>, s<N>, t<N> as the routine they name.
std::optional<CodeSymbol> parse_symbol(llvm::StringRef name) {
  // A kind letter needs at least one digit after it.
  if (name.size() < 2) return std::nullopt;
  CodeSymbol symbol;
  switch (name[0]) {
    case 'f':
      symbol.kind = CodeSymbol::Kind::Function;
      break;
    case 's':
      symbol.kind = CodeSymbol::Kind::Stub;
      break;
    case 't':
      symbol.kind = CodeSymbol::Kind::Trampoline;
      break;
    default:
      return std::nullopt;
  }
  const char* begin = name.data() + 1;
  const char* end = name.data() + name.size();
  // `from_chars` fails on a missing digit, a sign or a value beyond 32 bits. The test of `p`
  // rejects trailing text: "f12" gives index 12, while "f12x" stops at the x and names nothing.
  auto [p, ec] = std::from_chars(begin, end, symbol.index);
  if (ec != std::errc() || p != end) return std::nullopt;
  return symbol;
}

// Allocated sections in file order, each at its alignment, as offsets in
// the block.
Result<std::unordered_map<std::uint64_t, std::uint64_t>, Error> lay_out(const llvm::object::ObjectFile& obj,
                                                                        std::uint64_t& size) {
  std::unordered_map<std::uint64_t, std::uint64_t> base;
  size = 0;
  for (const llvm::object::SectionRef& s : obj.sections()) {
    // An empty section gets no entry, so a symbol defined in one later fails as unallocated.
    if (!is_allocated(s) || s.getSize() == 0) continue;
    if ((llvm::object::ELFSectionRef(s).getFlags() & llvm::ELF::SHF_WRITE) != 0) {
      auto name = s.getName();
      return Err(Error::text("generated code has a writable section " + std::string(name ? *name : "?")));
    }
    const std::uint64_t align = std::max<std::uint64_t>(s.getAlignment().value(), 1);
    // Rounds up to the next multiple of `align`: size 13 with alignment 16 gives 28 / 16 * 16 =
    // 16.
    size = (size + align - 1) / align * align;
    base[s.getIndex()] = size;
    size += s.getSize();
  }
  // This bound lets offsets be narrowed to 32 bits below, and is checked before the block is
  // allocated.
  if (size > 0x7FFFFFFF) return Err(Error::text("generated code exceeds 2 GiB"));
  return base;
}

}  // namespace

Result<ObjectCode, Error> convert_object(std::span<const std::uint8_t> object) {
  // The buffer only borrows the caller's bytes, which must stay alive while `file` is in use.
  llvm::MemoryBufferRef buffer(llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()),
                               "object");
  auto file = llvm::object::ObjectFile::createObjectFile(buffer);
  if (!file) return Err(Error::text("cannot read the generated object: " + take_error(file.takeError())));
  const llvm::object::ObjectFile& obj = **file;

  std::uint64_t size = 0;
  const auto section_base = KEX_TRY(lay_out(obj, size));
  ObjectCode out;
  std::vector<std::uint8_t>& bytes = out.code.bytes;
  // Alignment gaps keep this fill; 0xCC is int3, so running into one traps.
  bytes.assign(size, 0xCC);
  for (const llvm::object::SectionRef& s : obj.sections()) {
    auto it = section_base.find(s.getIndex());
    if (it == section_base.end()) continue;
    // Such a section takes up memory but has no bytes in the object, so its range is zeroed over
    // the fill.
    if (s.isBSS()) {
      std::memset(bytes.data() + it->second, 0, s.getSize());
      continue;
    }
    auto contents = s.getContents();
    if (!contents)
      return Err(Error::text("cannot read a generated section: " + take_error(contents.takeError())));
    std::memcpy(bytes.data() + it->second, contents->data(), contents->size());
  }

  // A symbol's place in the block, or nothing when the block does not
  // define it.
  auto local_address =
      [&](const llvm::object::SymbolRef& sym) -> Result<std::optional<std::uint64_t>, Error> {
    auto section = sym.getSection();
    if (!section) return Err(Error::text("bad symbol: " + take_error(section.takeError())));
    // No section means the symbol is not defined here: an empty optional, which callers tell apart
    // from an error.
    if (*section == obj.section_end()) return std::optional<std::uint64_t>();
    auto base = section_base.find((*section)->getIndex());
    if (base == section_base.end())
      return Err(Error::text("generated code refers to an unallocated section"));
    auto value = sym.getValue();
    if (!value) return Err(Error::text("bad symbol value: " + take_error(value.takeError())));
    // In a relocatable object a symbol's value is relative to its section: base 0x40 and value
    // 0x10 give 0x50.
    return std::optional<std::uint64_t>(base->second + *value);
  };

  for (const llvm::object::SectionRef& s : obj.sections()) {
    // ELF keeps relocations in sections of their own, each naming the section it patches; other
    // sections have no target and are skipped.
    auto target = s.getRelocatedSection();
    if (!target) return Err(Error::text("bad relocation section: " + take_error(target.takeError())));
    if (*target == obj.section_end()) continue;
    auto base = section_base.find((*target)->getIndex());
    if (base == section_base.end()) continue;  // relocations of debug or unwind data
    for (const llvm::object::RelocationRef& r : s.relocations()) {
      const std::uint64_t place = base->second + r.getOffset();
      auto sym = r.getSymbol();
      if (sym == obj.symbol_end()) return Err(Error::text("relocation without a symbol"));
      auto addend = llvm::object::ELFRelocationRef(r).getAddend();
      if (!addend) return Err(Error::text("relocation without an addend"));
      const std::uint64_t type = r.getType();
      // PLT32 is handled as PC32 because the reference goes straight to the routine, with no
      // linkage table between.
      const bool pc32 = type == llvm::ELF::R_X86_64_PC32 || type == llvm::ELF::R_X86_64_PLT32;
      if (!pc32 && type != llvm::ELF::R_X86_64_PC64)
        return Err(Error::text("unsupported relocation kind " + std::to_string(type) + " in generated code"));
      const auto address = KEX_TRY(local_address(*sym));
      if (!address) {
        // Another block's routine: the image builder resolves it.
        auto name = sym->getName();
        const auto symbol = name ? parse_symbol(*name) : std::nullopt;
        // A `CodeRelocation` describes a 32-bit field with a 32-bit addend, so a 64-bit reference
        // or a larger addend cannot be passed on.
        if (!symbol || !pc32 || *addend < std::numeric_limits<std::int32_t>::min() ||
            *addend > std::numeric_limits<std::int32_t>::max())
          return Err(Error::text("generated code refers to an undefined symbol " +
                                 std::string(name ? name->str() : "?")));
        out.code.relocations.push_back(
            CodeRelocation{static_cast<std::uint32_t>(place), *symbol, static_cast<std::int32_t>(*addend)});
        continue;
      }
      // Both ends move with the block, so the distance holds wherever it is loaded. For a call
      // field at 0x21, target 0x100 and addend -4, the value is 0xDB, counted from the next
      // instruction at 0x25.
      const std::int64_t value =
          static_cast<std::int64_t>(*address) + *addend - static_cast<std::int64_t>(place);
      if (pc32) {
        if (place + 4 > size || value < INT32_MIN || value > INT32_MAX)
          return Err(Error::text("relocation out of range"));
        const auto v = static_cast<std::int32_t>(value);
        std::memcpy(bytes.data() + place, &v, 4);
      } else {
        if (place + 8 > size) return Err(Error::text("relocation out of range"));
        std::memcpy(bytes.data() + place, &value, 8);
      }
    }
  }

  for (const llvm::object::SymbolRef& sym : obj.symbols()) {
    auto name = sym.getName();
    auto type = sym.getType();
    if (!name || !type || *type != llvm::object::SymbolRef::ST_Function) {
      // LLVM requires a failed `Expected` to have its error consumed, even when the symbol is
      // merely skipped.
      if (!name) llvm::consumeError(name.takeError());
      if (!type) llvm::consumeError(type.takeError());
      continue;
    }
    const auto address = KEX_TRY(local_address(sym));
    // A function symbol without a section is a reference, not a definition.
    if (!address) continue;
    const auto symbol = parse_symbol(*name);
    if (!symbol) return Err(Error::text("generated code defines an unknown symbol " + name->str()));
    out.definitions.push_back(CodeDefinition{*symbol, static_cast<std::uint32_t>(*address)});
  }
  return out;
}

}  // namespace kex::engine::internal::llvm_tier
