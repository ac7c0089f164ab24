// A bytecode interpreter: a register machine with a switch in a loop (a
// jump table), running a program that sums a Collatz-like sequence.
// run(n) sizes -- bench: 20000000, quick: 2000000, check: 1000
#include "kernel.h"

// The values are consecutive from 0, which lets the switch become a dense jump table.
enum Op {
  kLoadConst,
  kAdd,
  kSub,
  kMulConst,
  kShrConst,
  kAndConst,
  kJumpIfZero,
  kJumpIfNotZero,
  kJump,
  kHalt
};

// Field a is the destination, or the register a jump tests; b and c are sources. The immediate is
// a constant, a shift count or a jump target, depending on op.
struct Instruction {
  uint8_t op, a, b, c;
  int32_t immediate;
};

// Returns the number of instructions executed before the halt. There are no bounds checks, so a
// program must use valid registers and targets and reach kHalt.
static uint64_t execute(const struct Instruction* program, uint64_t* registers) {
  uint64_t steps = 0;
  for (uint32_t pc = 0;; ++steps) {
    // pc moves on before the switch, so a taken jump simply overwrites it.
    const struct Instruction* in = &program[pc++];
    switch (in->op) {
      case kLoadConst:
        // Widened through int64_t, so a negative immediate is sign-extended.
        registers[in->a] = (uint64_t)(int64_t)in->immediate;
        break;
      case kAdd:
        registers[in->a] = registers[in->b] + registers[in->c];
        break;
      case kSub:
        registers[in->a] = registers[in->b] - registers[in->c];
        break;
      case kMulConst:
        registers[in->a] = registers[in->b] * (uint64_t)in->immediate;
        break;
      case kShrConst:
        // Registers are unsigned, so zeros are shifted in; the count must lie between 0 and 63.
        registers[in->a] = registers[in->b] >> in->immediate;
        break;
      case kAndConst:
        registers[in->a] = registers[in->b] & (uint64_t)in->immediate;
        break;
      case kJumpIfZero:
        if (registers[in->a] == 0) pc = (uint32_t)in->immediate;
        break;
      case kJumpIfNotZero:
        if (registers[in->a] != 0) pc = (uint32_t)in->immediate;
        break;
      case kJump:
        pc = (uint32_t)in->immediate;
        break;
      case kHalt:
        // Leaves before the loop's increment, so the halt itself is not counted.
        return steps;
    }
  }
}

// r0: counter (n), r1: x, r2: sum, r3: 1, r4: scratch, r5: 3x+1 term.
static const struct Instruction kProgram[] = {
    /* 0 */ {kLoadConst, 1, 0, 0, 27},
    /* 1 */ {kLoadConst, 3, 0, 0, 1},
    /* 2 */ {kJumpIfZero, 0, 0, 0, 14},
    /* 3 */ {kAdd, 2, 2, 1, 0},
    /* 4 */ {kAndConst, 4, 1, 0, 1},
    /* 5 */ {kJumpIfNotZero, 4, 0, 0, 8},
    /* 6 */ {kShrConst, 1, 1, 0, 1},
    /* 7 */ {kJump, 0, 0, 0, 10},
    /* 8 */ {kMulConst, 5, 1, 0, 3},
    /* 9 */ {kAdd, 1, 5, 3, 0},
    /* 10 */ {kSub, 4, 1, 3, 0},
    /* 11 */ {kJumpIfNotZero, 4, 0, 0, 13},
    /* 12 */ {kLoadConst, 1, 0, 0, 1000003},
    /* 13 */ {kSub, 0, 0, 3, 0},
    /* 14 */ {kJumpIfNotZero, 0, 0, 0, 3},
    /* 15 */ {kHalt, 0, 0, 0, 0},
};

// The other registers start at zero, including the sum in r2. For n = 0 the jump at 2 goes to 14,
// which falls through to the halt: 4 steps, sum 0. For n = 1 the sum is 27 after 12 steps, as x =
// 27 is odd and becomes 82. Mixing in the step count makes the result depend on the path taken as
// well as on the sum.
uint64_t run(uint32_t n) {
  uint64_t registers[8] = {n};
  uint64_t steps = execute(kProgram, registers);
  return mix64(steps, registers[2]);
}
