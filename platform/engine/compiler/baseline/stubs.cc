// Import stubs and host-entry trampolines: short fixed routines per import
// and per type, in the native calling convention.
#include <algorithm>

#include "platform/engine/compiler/baseline/assembler.h"
#include "platform/engine/compiler/baseline/baseline.h"
#include "platform/engine/compiler/baseline/native_abi.h"
#include "platform/engine/internal/abi.h"

namespace kex::engine::internal::baseline {
namespace {

// Rounds up to a multiple of 16: 0 stays 0, 8 gives 16 and 24 gives 32. The callers use it to keep
// rsp 16-byte aligned at their calls.
std::int32_t round16(std::uint32_t bytes) { return static_cast<std::int32_t>((bytes + 15) / 16 * 16); }

MachineCode finish(const Assembler& a) {
  MachineCode code;
  code.bytes.assign(a.data(), a.data() + a.size());
  return code;
}

// Copies the value of a `type` argument at `location` (stack offsets from
// `incoming`) to the 8-byte slot `slot`, zero-extended.
void spill_argument(Assembler& a, ValueType type, const ArgLocation& location, Gpr incoming,
                    const Mem& slot) {
  // For a 32-bit type the moves below write r10d, which clears the upper half of r10; that is
  // where the zero extension of the final 8-byte store comes from.
  const bool wide = is_wide(type);
  switch (location.kind) {
    case ArgLocation::Kind::Gpr:
      a.mov(wide, Gpr::R10, static_cast<Gpr>(location.reg));
      break;
    case ArgLocation::Kind::Xmm:
      a.movd_from_xmm(wide, Gpr::R10, static_cast<Xmm>(location.reg));
      break;
    case ArgLocation::Kind::Stack:
      // The 16 bytes skipped above the frame pointer are the saved rbp and the return address.
      a.mov(wide, Gpr::R10, Mem::at(incoming, static_cast<std::int32_t>(16 + location.stack_offset)));
      break;
  }
  a.mov(true, slot, Gpr::R10);
}

}  // namespace

MachineCode compile_stub(const Module& module, std::uint32_t import_index) {
  const FuncType& type = module.types[module.func_types[import_index]];
  const bool result_pointer = results_in_memory(type.results.size());
  // Each slot holds the code pointer at offset 0 and the context at offset 8, as the loads below
  // read them.
  const auto slot_disp = static_cast<std::int32_t>(import_index * sizeof(ImportSlot));
  Assembler a;
  Label host;
  a.push(Gpr::Rbp);
  a.mov(true, Gpr::Rbp, Gpr::Rsp);
  a.mov(true, Gpr::Rax, Mem::at(Gpr::Rdi, vm_offset::imports));
  a.mov(true, Gpr::R11, Mem::at(Gpr::Rax, slot_disp));
  // A null code pointer selects the host path. Up to here only rax and r11 are written, so the
  // argument registers still hold the caller's values on both paths.
  a.test(true, Gpr::R11, Gpr::R11);
  a.jcc(Cond::E, host);

  // Another instance's function: the same arguments, its own context. The
  // stub keeps a frame, so a trap in the callee names the import too.
  const std::uint32_t stack_bytes = stack_argument_bytes(type);
  if (stack_bytes > 0) {
    a.alu_imm(Alu::Sub, true, Gpr::Rsp, round16(stack_bytes));
    // Stack arguments must be copied because the callee expects them right above its own return
    // address. The register arguments, and rsi as result pointer, pass through untouched.
    for (std::uint32_t k = 0; k < stack_bytes; k += 8) {
      a.mov(true, Gpr::R10, Mem::at(Gpr::Rbp, static_cast<std::int32_t>(16 + k)));
      a.mov(true, Mem::at(Gpr::Rsp, static_cast<std::int32_t>(k)), Gpr::R10);
    }
  }
  // The callee gets the context stored beside its code in place of the caller's.
  a.mov(true, Gpr::Rdi, Mem::at(Gpr::Rax, slot_disp + 8));
  a.call(Gpr::R11);
  a.leave();
  a.ret();

  // The host: the values spilled to an array the helper reads and writes.
  a.bind(host);
  const std::size_t slots = std::max<std::size_t>({type.params.size(), type.results.size(), 1});
  // The extra 8 bytes keep the saved result pointer at rbp-8 clear of the array: 2 slots need 24
  // bytes, rounded to 32, so the array covers rsp to rsp+16 and the pointer sits at rsp+24.
  a.alu_imm(Alu::Sub, true, Gpr::Rsp, round16(static_cast<std::uint32_t>(8 * slots + 8)));
  if (result_pointer) a.mov(true, Mem::at(Gpr::Rbp, -8), Gpr::Rsi);
  ArgAssigner assigner(result_pointer);
  for (std::size_t k = 0; k < type.params.size(); ++k)
    spill_argument(a, type.params[k], assigner.next(type.params[k]), Gpr::Rbp,
                   Mem::at(Gpr::Rsp, static_cast<std::int32_t>(8 * k)));
  // rsi and rdx may hold parameters, so they are overwritten only after the spills. rdi still
  // holds the context, the helper's first argument.
  a.mov_imm(Gpr::Rsi, import_index);
  a.mov(true, Gpr::Rdx, Gpr::Rsp);
  a.mov(true, Gpr::Rax, Mem::at(Gpr::Rdi, vm_offset::helpers));
  a.call(Mem::at(Gpr::Rax, offsetof(HelperTable, call_host)));
  if (type.results.size() == 1) {
    const ValueType t = type.results[0];
    if (is_float(t))
      a.movs(is_wide(t), Xmm::X0, Mem::at(Gpr::Rsp));
    else
      a.mov(is_wide(t), Gpr::Rax, Mem::at(Gpr::Rsp));
  } else if (result_pointer) {
    a.mov(true, Gpr::R11, Mem::at(Gpr::Rbp, -8));
    for (std::size_t k = 0; k < type.results.size(); ++k) {
      const auto disp = static_cast<std::int32_t>(8 * k);
      // A narrow load clears the upper half of r10, so the full 8-byte store leaves a
      // zero-extended value in the caller's result slot.
      a.mov(is_wide(type.results[k]), Gpr::R10, Mem::at(Gpr::Rsp, disp));
      a.mov(true, Mem::at(Gpr::R11, disp), Gpr::R10);
    }
  }
  a.leave();
  a.ret();
  return finish(a);
}

MachineCode compile_trampoline(const Module& module, std::uint32_t type_index) {
  const FuncType& type = module.types[type_index];
  const bool result_pointer = results_in_memory(type.results.size());
  Assembler a;
  a.push(Gpr::Rbp);
  a.mov(true, Gpr::Rbp, Gpr::Rsp);
  // rbx is callee-saved, so it keeps the values pointer across the call; the caller's rbx lies at
  // rbp-8 and is reloaded from there at the end.
  a.push(Gpr::Rbx);
  a.mov(true, Gpr::Rbx, Gpr::Rdx);  // values
  // Both pointers leave rsi and rdx before the argument loop, which may load parameters into those
  // registers.
  a.mov(true, Gpr::R11, Gpr::Rsi);  // code
  // rbx's push left the stack 8 bytes off its alignment.
  a.alu_imm(Alu::Sub, true, Gpr::Rsp, round16(stack_argument_bytes(type)) + 8);
  ArgAssigner assigner(result_pointer);
  for (std::size_t k = 0; k < type.params.size(); ++k) {
    const ValueType t = type.params[k];
    const Mem value = Mem::at(Gpr::Rbx, static_cast<std::int32_t>(8 * k));
    const ArgLocation location = assigner.next(t);
    switch (location.kind) {
      case ArgLocation::Kind::Gpr:
        a.mov(is_wide(t), static_cast<Gpr>(location.reg), value);
        break;
      case ArgLocation::Kind::Xmm:
        a.movs(is_wide(t), static_cast<Xmm>(location.reg), value);
        break;
      case ArgLocation::Kind::Stack:
        // The slot is copied whole, whatever the type; a 32-bit parameter uses just its low half.
        a.mov(true, Gpr::Rax, value);
        a.mov(true, Mem::at(Gpr::Rsp, static_cast<std::int32_t>(location.stack_offset)), Gpr::Rax);
        break;
    }
  }
  // Several results: the callee writes them straight into the values.
  if (result_pointer) a.mov(true, Gpr::Rsi, Gpr::Rbx);
  a.call(Gpr::R11);
  if (type.results.size() == 1) {
    const ValueType t = type.results[0];
    if (is_float(t))
      a.movd_from_xmm(is_wide(t), Gpr::Rax, Xmm::X0);
    else if (!is_wide(t))
      a.mov(false, Gpr::Rax, Gpr::Rax);
    // A 32-bit result has had its upper half cleared by now, so the slot receives a zero-extended
    // value.
    a.mov(true, Mem::at(Gpr::Rbx), Gpr::Rax);
  }
  a.mov(true, Gpr::Rbx, Mem::at(Gpr::Rbp, -8));
  a.leave();
  a.ret();
  return finish(a);
}

}  // namespace kex::engine::internal::baseline
