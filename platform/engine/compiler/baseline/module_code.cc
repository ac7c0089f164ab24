/*
 * Compiles the defined functions in index order, then the import stubs, then one trampoline per
 * type, and hands the machine code to an image builder under a symbol of kind and index. The
 * builder's finish step links the pieces. The image and the offset tables it returns are then
 * moved into the CompiledCode.
 */
#include "platform/engine/compiler/baseline/module_code.h"

#include <string>

#include "platform/engine/compiler/baseline/baseline.h"
#include "platform/engine/compiler/image_builder.h"

namespace kex::engine::internal::baseline {

Result<CompiledCode, Error> compile_module(const Module& module, const Config& config) {
  ImageBuilder builder(module);
  // Imports take the lowest function indices: with 2 imports and 5 entries in func_types, the loop
  // compiles functions 2, 3 and 4.
  for (std::uint32_t i = module.imported_funcs; i < module.func_types.size(); ++i) {
    auto code = compile_function(module, i, config);
    // The first failing function ends the whole compilation; its error is labelled with the
    // module-wide index, imports counted.
    if (!code) return Err(std::move(code).error().context("function " + std::to_string(i)));
    builder.add(*code, CodeSymbol{CodeSymbol::Kind::Function, i});
  }
  for (std::uint32_t i = 0; i < module.imported_funcs; ++i)
    builder.add(compile_stub(module, i), CodeSymbol{CodeSymbol::Kind::Stub, i});
  for (std::uint32_t t = 0; t < module.types.size(); ++t)
    builder.add(compile_trampoline(module, t), CodeSymbol{CodeSymbol::Kind::Trampoline, t});
  LinkedCode linked = KEX_TRY(builder.finish());
  CompiledCode out;
  out.image = std::move(linked.image);
  out.function_offsets = std::move(linked.function_offsets);
  out.stub_offsets = std::move(linked.stub_offsets);
  out.trampoline_offsets = std::move(linked.trampoline_offsets);
  // One tier entry per function offset, so the two vectors share an index.
  out.function_tiers.assign(out.function_offsets.size(), Tier::Baseline);
  return out;
}

}  // namespace kex::engine::internal::baseline
