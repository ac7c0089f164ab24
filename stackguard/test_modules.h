// Modules built in code for the limiter's tests.
#pragma once

#include <initializer_list>
#include <vector>

#include "wasm/module.h"

namespace stackguard::testing {

using corvex_wasm::Instruction;
using corvex_wasm::InstructionKind;

inline Instruction op(InstructionKind kind) { return Instruction::simple(kind); }
inline Instruction block(InstructionKind kind, std::optional<corvex_wasm::ValueType> result = std::nullopt) {
  return Instruction::block(kind, corvex_wasm::BlockType{result});
}
inline Instruction end() { return op(InstructionKind::End); }

// One defined function of type (params) -> (results) with the given locals
// and code, as the module's only function.
inline corvex_wasm::Module single_function(std::vector<corvex_wasm::ValueType> params,
                                           std::vector<corvex_wasm::ValueType> results,
                                           std::vector<corvex_wasm::LocalGroup> locals,
                                           std::vector<Instruction> code) {
  corvex_wasm::Module m;
  m.sections.push_back(
      corvex_wasm::TypeSection{{corvex_wasm::FunctionType{0x60, std::move(params), std::move(results)}}});
  m.sections.push_back(corvex_wasm::FunctionSection{{0}});
  m.sections.push_back(
      corvex_wasm::CodeSection{{corvex_wasm::FunctionBody{std::move(locals), std::move(code)}}});
  return m;
}

}  // namespace stackguard::testing
