/*
 * Turns an in-memory ELF object into one flat byte image by walking its sections three times: to
 * assign offsets, to copy bytes, and to patch relocations. A last walk over the symbols turns the
 * requested names into image offsets. The map from section index to offset ties the walks
 * together: a section absent from it is neither copied nor patched, and a relocation against a
 * symbol in such a section is an error. Layout has to finish before patching starts, because a
 * relocation may point forward to a later section.
 */
#include "platform/engine/compiler/object_linker.h"

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>

#include <cstring>
#include <map>
#include <unordered_map>

namespace kex::engine::internal {
namespace {

// Consumes the error while turning it into text; an llvm::Error destroyed unhandled aborts in LLVM
// builds that check for it.
std::string take_error(llvm::Error e) { return llvm::toString(std::move(e)); }

bool is_allocated(const llvm::object::SectionRef& s) {
  return (llvm::object::ELFSectionRef(s).getFlags() & llvm::ELF::SHF_ALLOC) != 0;
}

}  // namespace

Result<LinkedImage, Error> link_object(std::span<const std::uint8_t> object,
                                       const std::vector<std::string>& symbols) {
  llvm::MemoryBufferRef buffer(llvm::StringRef(reinterpret_cast<const char*>(object.data()), object.size()),
                               "object");
  auto file = llvm::object::ObjectFile::createObjectFile(buffer);
  if (!file) return Err(Error::text("cannot read the generated object: " + take_error(file.takeError())));
  llvm::object::ObjectFile& obj = **file;

  // Layout: allocated sections in file order, each at its alignment.
  std::map<std::uint64_t, std::uint64_t> section_base;  // section index -> image offset
  std::uint64_t size = 0;
  for (const llvm::object::SectionRef& s : obj.sections()) {
    // Empty sections get no map entry and never reach the writable check, so an empty writable
    // section does not fail the link.
    if (!is_allocated(s) || s.getSize() == 0) continue;
    const std::uint64_t flags = llvm::object::ELFSectionRef(s).getFlags();
    auto name = s.getName();
    if ((flags & llvm::ELF::SHF_WRITE) != 0)
      return Err(Error::text("generated code has a writable section " + std::string(name ? *name : "?")));
    const std::uint64_t align = std::max<std::uint64_t>(s.getAlignment().value(), 1);
    // Rounds up to the next multiple of the alignment: at size 37 with alignment 16, (37 + 15) /
    // 16 * 16 gives 48.
    size = (size + align - 1) / align * align;
    section_base[s.getIndex()] = size;
    size += s.getSize();
  }
  if (size > 0x7FFFFFFF) return Err(Error::text("generated code exceeds 2 GiB"));
  LinkedImage linked;
  // Alignment gaps keep the fill byte 0xCC, the x86 breakpoint instruction, so a stray jump into
  // padding traps instead of running on.
  linked.image.assign(size, 0xCC);
  for (const llvm::object::SectionRef& s : obj.sections()) {
    auto it = section_base.find(s.getIndex());
    if (it == section_base.end()) continue;
    // Such a section has a size but no bytes in the object, so its zeros are written here over the
    // 0xCC fill.
    if (s.isBSS()) {
      std::memset(linked.image.data() + it->second, 0, s.getSize());
      continue;
    }
    auto contents = s.getContents();
    if (!contents)
      return Err(Error::text("cannot read a generated section: " + take_error(contents.takeError())));
    std::memcpy(linked.image.data() + it->second, contents->data(), contents->size());
  }

  auto symbol_address = [&](const llvm::object::SymbolRef& sym) -> Result<std::uint64_t, Error> {
    auto section = sym.getSection();
    if (!section) return Err(Error::text("bad symbol: " + take_error(section.takeError())));
    if (*section == obj.section_end()) {
      auto name = sym.getName();
      return Err(
          Error::text("generated code refers to an undefined symbol " + std::string(name ? *name : "?")));
    }
    auto base = section_base.find((*section)->getIndex());
    if (base == section_base.end())
      return Err(Error::text("generated code refers to an unallocated section"));
    auto value = sym.getValue();
    if (!value) return Err(Error::text("bad symbol value: " + take_error(value.takeError())));
    // In a relocatable object a symbol's value is relative to its section: value 5 in a section
    // placed at 48 gives image offset 53.
    return base->second + *value;
  };

  for (const llvm::object::SectionRef& s : obj.sections()) {
    // For a relocation section this is the section its entries patch; for other sections it is the
    // end iterator, and they are skipped.
    auto target = s.getRelocatedSection();
    if (!target) return Err(Error::text("bad relocation section: " + take_error(target.takeError())));
    if (*target == obj.section_end()) continue;
    auto base = section_base.find((*target)->getIndex());
    if (base == section_base.end()) continue;  // relocations of debug or unwind data
    for (const llvm::object::RelocationRef& r : s.relocations()) {
      const std::uint64_t place = base->second + r.getOffset();
      auto sym = r.getSymbol();
      if (sym == obj.symbol_end()) return Err(Error::text("relocation without a symbol"));
      const std::uint64_t address = KEX_TRY(symbol_address(*sym));
      auto addend = llvm::object::ELFRelocationRef(r).getAddend();
      if (!addend) return Err(Error::text("relocation without an addend"));
      // Symbol plus addend minus place. Both positions are image offsets, so the load address
      // cancels out. A call field at 0x21 to a symbol at 0x100 with addend -4 gets 0xDB; the
      // processor adds that to the next instruction's address, 0x25, and reaches 0x100.
      const std::int64_t value =
          static_cast<std::int64_t>(address) + *addend - static_cast<std::int64_t>(place);
      switch (r.getType()) {
        case llvm::ELF::R_X86_64_PC32:
        // Every accepted target lies in this image, so a PLT reference needs no table entry and is
        // patched like a plain PC-relative one.
        case llvm::ELF::R_X86_64_PLT32: {
          if (place + 4 > size || value < INT32_MIN || value > INT32_MAX)
            return Err(Error::text("relocation out of range"));
          const std::int32_t v = static_cast<std::int32_t>(value);
          std::memcpy(linked.image.data() + place, &v, 4);
          break;
        }
        case llvm::ELF::R_X86_64_PC64: {
          if (place + 8 > size) return Err(Error::text("relocation out of range"));
          std::memcpy(linked.image.data() + place, &value, 8);
          break;
        }
        default:
          return Err(Error::text("unsupported relocation kind " + std::to_string(r.getType()) +
                                 " in generated code"));
      }
    }
  }

  std::unordered_map<std::string, std::uint64_t> by_name;
  for (const llvm::object::SymbolRef& sym : obj.symbols()) {
    auto name = sym.getName();
    auto type = sym.getType();
    if (!name || !type || *type != llvm::object::SymbolRef::ST_Function) {
      // A failed Expected must have its error consumed before it is destroyed, so each of the two
      // is tested on its own.
      if (!name) llvm::consumeError(name.takeError());
      if (!type) llvm::consumeError(type.takeError());
      continue;
    }
    auto address = symbol_address(sym);
    // A function without an image address is left out rather than reported; it becomes an error
    // below only if the caller asked for it.
    if (address) by_name[name->str()] = *address;
  }
  for (const std::string& name : symbols) {
    auto it = by_name.find(name);
    if (it == by_name.end()) return Err(Error::text("generated code lacks the symbol " + name));
    linked.offsets.push_back(static_cast<std::uint32_t>(it->second));
  }
  return linked;
}

}  // namespace kex::engine::internal
