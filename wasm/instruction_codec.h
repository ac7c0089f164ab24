// Reading and writing instructions: function bodies, global initialisers and
// segment offsets. Exactly the MVP instruction set; any other opcode byte,
// the prefix bytes 0xFC to 0xFE included, is UnknownOpcode.
//
// Sequences are read in a loop with a nesting counter, never by recursion, so
// nesting depth costs no native stack.
#pragma once

#include <cstdint>
#include <vector>

#include "wasm/byte_reader.h"
#include "wasm/instruction.h"
#include "wasm/module.h"

namespace corvex_wasm {

// One instruction: the opcode, then its immediates. Errors of the primitives
// (input ran out, over-long LEB128) pass through unchanged.
ModuleResult<Instruction> read_instruction(ByteReader& reader);

// The instructions of one function body after its locals, up to and
// including the end that closes the function. Structure, typing and indices
// are not checked.
ModuleResult<std::vector<Instruction>> read_function_code(ByteReader& reader);

// Instructions up to and including the first end, of whatever kind: nesting
// is not tracked.
ModuleResult<InitExpression> read_init_expression(ByteReader& reader);

// The opcode byte and the immediates, unsigned and signed numbers in their
// shortest forms; into a byte vector, or counted into a ByteCount.
void write_instruction(std::vector<std::uint8_t>& out, const Instruction& instruction);
void write_instruction(ByteCount& out, const Instruction& instruction);

}  // namespace corvex_wasm
