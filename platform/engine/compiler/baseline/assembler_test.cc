// The assembler's encodings against a table made once by an independent
// assembler (llvm-mc --show-encoding), and the resolution of labels.
#include "platform/engine/compiler/baseline/assembler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kex::engine::internal::baseline {
namespace {

// Turns an assembler's output into text and compares it with expected bytes, first one instruction
// at a time, then for jumps whose distance depends on where labels are bound. A table row holds a
// function that emits into a fresh assembler, and the helper here renders the buffer as lower-case
// hex pairs with single spaces between them, so a failed check shows both byte sequences side by
// side. The label test uses the same helper, starting at a later byte when only the tail matters.
// A start at or past the end gives an empty string.
std::string hex(const Assembler& a, std::size_t from = 0) {
  std::string out;
  // Two hex digits and the terminating null take three of these four bytes.
  char buffer[4];
  for (std::size_t k = from; k < a.size(); ++k) {
    // The zero-padded width keeps a byte such as 0x05 at two digits, as the expected strings have
    // it.
    std::snprintf(buffer, sizeof buffer, "%02x", a.data()[k]);
    // The space goes before a pair, not after it, so no trailing space upsets the string
    // comparison.
    if (!out.empty()) out += ' ';
    out += buffer;
  }
  return out;
}

// Comparing exact bytes fixes the choice of form as well as the meaning. Thus rbp - 8 must take a
// one-byte displacement (f8) and rbp - 300 a four-byte one (d4 fe ff ff). A base of r13 needs a
// zero displacement byte even at offset 0, because the pattern without one means something else on
// x86-64, and a base of rsp or r12 needs the extra byte 24.
TEST(Assembler, EncodesEachInstructionAsTheReferenceDoes) {
  // Some operations appear with several values because their encoding changes with the value.
  // mov_imm takes five bytes for 0x12345678, seven for -2, which fits a sign-extended 32-bit
  // immediate, and ten for 0x0123456789ABCDEF. alu_imm uses opcode 83 with one byte for -7, but 81
  // with four bytes for 100000.
  struct Case {
    // Only labels a failure and is not parsed, so it has to be kept in step with the lambda by
    // hand.
    const char* text;
    // A plain function pointer is enough because the lambdas capture nothing. The rows that
    // address through rip make their label inside the lambda and bind it right after the
    // instruction, so the displacement, which counts from the instruction's end, is 0.
    void (*emit)(Assembler&);
    // Prefixes are part of the expectation. A byte store of sil starts with 40, since without a
    // REX prefix the same register number means dh, and popcnt r9, r10 has f3 before the REX byte
    // 4d, since REX must stand directly before the opcode.
    const char* bytes;
  };
  // clang-format off
  const Case cases[] = {
      {"mov rax, rcx", [](Assembler& a) { a.mov(true, Gpr::Rax, Gpr::Rcx); }, "48 89 c8"},
      {"mov r9d, r12d", [](Assembler& a) { a.mov(false, Gpr::R9, Gpr::R12); }, "45 89 e1"},
      {"mov rdx, qword ptr [rbp - 8]", [](Assembler& a) { a.mov(true, Gpr::Rdx, Mem::at(Gpr::Rbp, -8)); }, "48 8b 55 f8"},
      {"mov r13d, dword ptr [r12 + 4]", [](Assembler& a) { a.mov(false, Gpr::R13, Mem::at(Gpr::R12, 4)); }, "45 8b 6c 24 04"},
      {"mov qword ptr [rsp + 16], r11", [](Assembler& a) { a.mov(true, Mem::at(Gpr::Rsp, 16), Gpr::R11); }, "4c 89 5c 24 10"},
      {"mov dword ptr [r13], esi", [](Assembler& a) { a.mov(false, Mem::at(Gpr::R13), Gpr::Rsi); }, "41 89 75 00"},
      {"mov byte ptr [rax + rbx], sil", [](Assembler& a) { a.store(1, Mem::indexed(Gpr::Rax, Gpr::Rbx, 0), Gpr::Rsi); }, "40 88 34 18"},
      {"mov word ptr [r15 + rcx + 1000], r8w", [](Assembler& a) { a.store(2, Mem::indexed(Gpr::R15, Gpr::Rcx, 0, 1000), Gpr::R8); }, "66 45 89 84 0f e8 03 00 00"},
      {"mov byte ptr [r15 + rdi + 3], 200", [](Assembler& a) { a.store_imm(1, Mem::indexed(Gpr::R15, Gpr::Rdi, 0, 3), 200); }, "41 c6 44 3f 03 c8"},
      {"mov word ptr [rbp - 2], -3", [](Assembler& a) { a.store_imm(2, Mem::at(Gpr::Rbp, -2), -3); }, "66 c7 45 fe fd ff"},
      {"mov dword ptr [rbp - 300], 305419896", [](Assembler& a) { a.store_imm(4, Mem::at(Gpr::Rbp, -300), 0x12345678); }, "c7 85 d4 fe ff ff 78 56 34 12"},
      {"mov qword ptr [rsp], -1", [](Assembler& a) { a.store_imm(8, Mem::at(Gpr::Rsp), -1); }, "48 c7 04 24 ff ff ff ff"},
      {"mov eax, 305419896", [](Assembler& a) { a.mov_imm(Gpr::Rax, 0x12345678); }, "b8 78 56 34 12"},
      {"mov r11, -2", [](Assembler& a) { a.mov_imm(Gpr::R11, static_cast<std::uint64_t>(-2)); }, "49 c7 c3 fe ff ff ff"},
      {"movabs r10, 81985529216486895", [](Assembler& a) { a.mov_imm(Gpr::R10, 0x0123456789ABCDEFu); }, "49 ba ef cd ab 89 67 45 23 01"},
      {"movzx edi, sil", [](Assembler& a) { a.movzx8(Gpr::Rdi, Gpr::Rsi); }, "40 0f b6 fe"},
      {"movzx eax, byte ptr [r15 + rax + 7]", [](Assembler& a) { a.movzx8(Gpr::Rax, Mem::indexed(Gpr::R15, Gpr::Rax, 0, 7)); }, "41 0f b6 44 07 07"},
      {"movzx ecx, word ptr [r15 + rcx]", [](Assembler& a) { a.movzx16(Gpr::Rcx, Mem::indexed(Gpr::R15, Gpr::Rcx, 0)); }, "41 0f b7 0c 0f"},
      {"movsx rdx, byte ptr [r14]", [](Assembler& a) { a.movsx8(true, Gpr::Rdx, Mem::at(Gpr::R14)); }, "49 0f be 16"},
      {"movsx esi, r9w", [](Assembler& a) { a.movsx16(false, Gpr::Rsi, Gpr::R9); }, "41 0f bf f1"},
      {"movsxd rax, ecx", [](Assembler& a) { a.movsxd(Gpr::Rax, Gpr::Rcx); }, "48 63 c1"},
      {"movsxd r8, dword ptr [rbp - 12]", [](Assembler& a) { a.movsxd(Gpr::R8, Mem::at(Gpr::Rbp, -12)); }, "4c 63 45 f4"},
      {"lea r11, [rip]", [](Assembler& a) { Label next; a.lea(true, Gpr::R11, Mem::rip_label(next)); a.bind(next); }, "4c 8d 1d 00 00 00 00"},
      {"lea rax, [rdi + 2*rdi]", [](Assembler& a) { a.lea(true, Gpr::Rax, Mem::indexed(Gpr::Rdi, Gpr::Rdi, 1)); }, "48 8d 04 7f"},
      {"lea r10, [r10 + 8*r11]", [](Assembler& a) { a.lea(true, Gpr::R10, Mem::indexed(Gpr::R10, Gpr::R11, 3)); }, "4f 8d 14 da"},
      {"add eax, ecx", [](Assembler& a) { a.alu(Alu::Add, false, Gpr::Rax, Gpr::Rcx); }, "01 c8"},
      {"sub r9, qword ptr [rbp - 24]", [](Assembler& a) { a.alu(Alu::Sub, true, Gpr::R9, Mem::at(Gpr::Rbp, -24)); }, "4c 2b 4d e8"},
      {"and qword ptr [rsp + 8], rdx", [](Assembler& a) { a.alu(Alu::And, true, Mem::at(Gpr::Rsp, 8), Gpr::Rdx); }, "48 21 54 24 08"},
      {"cmp esi, 100000", [](Assembler& a) { a.alu_imm(Alu::Cmp, false, Gpr::Rsi, 100000); }, "81 fe a0 86 01 00"},
      {"xor r11d, -7", [](Assembler& a) { a.alu_imm(Alu::Xor, false, Gpr::R11, -7); }, "41 83 f3 f9"},
      {"cmp dword ptr [rbp - 40], 0", [](Assembler& a) { a.alu_imm(Alu::Cmp, false, Mem::at(Gpr::Rbp, -40), 0); }, "83 7d d8 00"},
      {"test r8, r8", [](Assembler& a) { a.test(true, Gpr::R8, Gpr::R8); }, "4d 85 c0"},
      {"test ecx, 65536", [](Assembler& a) { a.test_imm(false, Gpr::Rcx, 65536); }, "f7 c1 00 00 01 00"},
      {"imul rax, r12", [](Assembler& a) { a.imul(true, Gpr::Rax, Gpr::R12); }, "49 0f af c4"},
      {"imul ecx, dword ptr [rbp - 8]", [](Assembler& a) { a.imul(false, Gpr::Rcx, Mem::at(Gpr::Rbp, -8)); }, "0f af 4d f8"},
      {"imul edx, esi, 3", [](Assembler& a) { a.imul_imm(false, Gpr::Rdx, Gpr::Rsi, 3); }, "6b d6 03"},
      {"imul r9, qword ptr [rbp - 16], 1000", [](Assembler& a) { a.imul_imm(true, Gpr::R9, Mem::at(Gpr::Rbp, -16), 1000); }, "4c 69 4d f0 e8 03 00 00"},
      {"neg rdi", [](Assembler& a) { a.unary(Unary::Neg, true, Gpr::Rdi); }, "48 f7 df"},
      {"div r11", [](Assembler& a) { a.unary(Unary::Div, true, Gpr::R11); }, "49 f7 f3"},
      {"idiv dword ptr [rbp - 64]", [](Assembler& a) { a.unary(Unary::Idiv, false, Mem::at(Gpr::Rbp, -64)); }, "f7 7d c0"},
      {"shl eax, cl", [](Assembler& a) { a.shift_cl(Shift::Shl, false, Gpr::Rax); }, "d3 e0"},
      {"sar r13, 3", [](Assembler& a) { a.shift_imm(Shift::Sar, true, Gpr::R13, 3); }, "49 c1 fd 03"},
      {"ror rcx, 63", [](Assembler& a) { a.shift_imm(Shift::Ror, true, Gpr::Rcx, 63); }, "48 c1 c9 3f"},
      {"btc rax, 63", [](Assembler& a) { a.btc_imm(true, Gpr::Rax, 63); }, "48 0f ba f8 3f"},
      {"bsr r8, rax", [](Assembler& a) { a.bsr(true, Gpr::R8, Gpr::Rax); }, "4c 0f bd c0"},
      {"bsf ecx, edi", [](Assembler& a) { a.bsf(false, Gpr::Rcx, Gpr::Rdi); }, "0f bc cf"},
      {"popcnt r9, r10", [](Assembler& a) { a.popcnt(true, Gpr::R9, Gpr::R10); }, "f3 4d 0f b8 ca"},
      {"sete sil", [](Assembler& a) { a.setcc(Cond::E, Gpr::Rsi); }, "40 0f 94 c6"},
      {"setnp r11b", [](Assembler& a) { a.setcc(Cond::NP, Gpr::R11); }, "41 0f 9b c3"},
      {"cmovae eax, r10d", [](Assembler& a) { a.cmov(Cond::AE, false, Gpr::Rax, Gpr::R10); }, "41 0f 43 c2"},
      {"cmove r12, qword ptr [rbp - 8]", [](Assembler& a) { a.cmov(Cond::E, true, Gpr::R12, Mem::at(Gpr::Rbp, -8)); }, "4c 0f 44 65 f8"},
      {"and sil, r11b", [](Assembler& a) { a.and8(Gpr::Rsi, Gpr::R11); }, "44 20 de"},
      {"or al, dil", [](Assembler& a) { a.or8(Gpr::Rax, Gpr::Rdi); }, "40 08 f8"},
      {"cdq", [](Assembler& a) { a.cdq(); }, "99"},
      {"cqo", [](Assembler& a) { a.cqo(); }, "48 99"},
      {"push rbp", [](Assembler& a) { a.push(Gpr::Rbp); }, "55"},
      {"push r15", [](Assembler& a) { a.push(Gpr::R15); }, "41 57"},
      {"pop r12", [](Assembler& a) { a.pop(Gpr::R12); }, "41 5c"},
      {"ret", [](Assembler& a) { a.ret(); }, "c3"},
      {"leave", [](Assembler& a) { a.leave(); }, "c9"},
      {"rep stosq qword ptr es:[rdi], rax", [](Assembler& a) { a.rep_stosq(); }, "f3 48 ab"},
      {"ud1 eax, dword ptr [rax + 5]", [](Assembler& a) { a.ud1(5); }, "0f b9 40 05"},
      {"jmp rax", [](Assembler& a) { a.jmp(Gpr::Rax); }, "ff e0"},
      {"call r11", [](Assembler& a) { a.call(Gpr::R11); }, "41 ff d3"},
      {"call qword ptr [rax + 8]", [](Assembler& a) { a.call(Mem::at(Gpr::Rax, 8)); }, "ff 50 08"},
      {"movss xmm1, dword ptr [rbp - 4]", [](Assembler& a) { a.movs(false, Xmm::X1, Mem::at(Gpr::Rbp, -4)); }, "f3 0f 10 4d fc"},
      {"movsd qword ptr [r15 + rax + 8], xmm9", [](Assembler& a) { a.movs(true, Mem::indexed(Gpr::R15, Gpr::Rax, 0, 8), Xmm::X9); }, "f2 45 0f 11 4c 07 08"},
      {"movaps xmm0, xmm14", [](Assembler& a) { a.movaps(Xmm::X0, Xmm::X14); }, "41 0f 28 c6"},
      {"addss xmm2, xmm3", [](Assembler& a) { a.sse(Sse::Add, false, Xmm::X2, Xmm::X3); }, "f3 0f 58 d3"},
      {"subsd xmm8, qword ptr [rbp - 16]", [](Assembler& a) { a.sse(Sse::Sub, true, Xmm::X8, Mem::at(Gpr::Rbp, -16)); }, "f2 44 0f 5c 45 f0"},
      {"mulsd xmm0, xmm15", [](Assembler& a) { a.sse(Sse::Mul, true, Xmm::X0, Xmm::X15); }, "f2 41 0f 59 c7"},
      {"divss xmm10, xmm1", [](Assembler& a) { a.sse(Sse::Div, false, Xmm::X10, Xmm::X1); }, "f3 44 0f 5e d1"},
      {"sqrtsd xmm4, xmm4", [](Assembler& a) { a.sse(Sse::Sqrt, true, Xmm::X4, Xmm::X4); }, "f2 0f 51 e4"},
      {"minsd xmm1, xmm2", [](Assembler& a) { a.sse(Sse::Min, true, Xmm::X1, Xmm::X2); }, "f2 0f 5d ca"},
      {"maxss xmm9, xmm12", [](Assembler& a) { a.sse(Sse::Max, false, Xmm::X9, Xmm::X12); }, "f3 45 0f 5f cc"},
      {"andps xmm3, xmmword ptr [rip]", [](Assembler& a) { Label next; a.logic(SseLogic::And, Xmm::X3, Mem::rip_label(next)); a.bind(next); }, "0f 54 1d 00 00 00 00"},
      {"xorps xmm15, xmm15", [](Assembler& a) { a.logic(SseLogic::Xor, Xmm::X15, Xmm::X15); }, "45 0f 57 ff"},
      {"orps xmm1, xmm8", [](Assembler& a) { a.logic(SseLogic::Or, Xmm::X1, Xmm::X8); }, "41 0f 56 c8"},
      {"ucomiss xmm0, xmm1", [](Assembler& a) { a.ucomis(false, Xmm::X0, Xmm::X1); }, "0f 2e c1"},
      {"ucomisd xmm11, qword ptr [rbp - 8]", [](Assembler& a) { a.ucomis(true, Xmm::X11, Mem::at(Gpr::Rbp, -8)); }, "66 44 0f 2e 5d f8"},
      {"cvtsi2ss xmm1, eax", [](Assembler& a) { a.cvtsi2s(false, false, Xmm::X1, Gpr::Rax); }, "f3 0f 2a c8"},
      {"cvtsi2sd xmm12, r9", [](Assembler& a) { a.cvtsi2s(true, true, Xmm::X12, Gpr::R9); }, "f2 4d 0f 2a e1"},
      {"cvttss2si eax, xmm3", [](Assembler& a) { a.cvtts2si(false, false, Gpr::Rax, Xmm::X3); }, "f3 0f 2c c3"},
      {"cvttsd2si r10, xmm13", [](Assembler& a) { a.cvtts2si(true, true, Gpr::R10, Xmm::X13); }, "f2 4d 0f 2c d5"},
      {"cvtss2sd xmm2, xmm2", [](Assembler& a) { a.cvt_float(true, Xmm::X2, Xmm::X2); }, "f3 0f 5a d2"},
      {"cvtsd2ss xmm9, xmm1", [](Assembler& a) { a.cvt_float(false, Xmm::X9, Xmm::X1); }, "f2 44 0f 5a c9"},
      {"movd xmm3, ecx", [](Assembler& a) { a.movd_to_xmm(false, Xmm::X3, Gpr::Rcx); }, "66 0f 6e d9"},
      {"movq xmm10, r11", [](Assembler& a) { a.movd_to_xmm(true, Xmm::X10, Gpr::R11); }, "66 4d 0f 6e d3"},
      {"movd r10d, xmm15", [](Assembler& a) { a.movd_from_xmm(false, Gpr::R10, Xmm::X15); }, "66 45 0f 7e fa"},
      {"movq rax, xmm0", [](Assembler& a) { a.movd_from_xmm(true, Gpr::Rax, Xmm::X0); }, "66 48 0f 7e c0"},
      {"roundss xmm1, xmm2, 9", [](Assembler& a) { a.rounds(false, Xmm::X1, Xmm::X2, Round::Floor); }, "66 0f 3a 0a ca 09"},
      {"roundsd xmm14, xmm8, 11", [](Assembler& a) { a.rounds(true, Xmm::X14, Xmm::X8, Round::Trunc); }, "66 45 0f 3a 0b f0 0b"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // A new assembler for each row makes the code start at offset 0 and keeps the bytes of earlier
    // rows out of the comparison.
    Assembler a;
    c.emit(a);
    // EXPECT_EQ carries on after a mismatch, so one run names each wrong row by its text.
    EXPECT_EQ(hex(a), c.bytes) << c.text;
  }
}

// The instructions start at offsets 0, 2, 7, 13 and 17, and the code ends at 19. A relative jump
// counts from the end of its own instruction, and the expected displacements follow from that.
TEST(Assembler, ResolvesLabelsForwardAndBackward) {
  Assembler a;
  // One label is bound before its uses, so its distance is known when a jump is emitted; the other
  // is bound after them, so its jumps have to be patched later.
  Label back, forward;
  a.bind(back);
  // The jump fills bytes 0 and 1, so getting from its end back to offset 0 takes -2, the fe in 75
  // fe.
  a.jcc(Cond::NE, back);  // short, backward
  // With the distance still unknown, the form with a four-byte field is used. It ends at 7 and the
  // target is 17, so the field ends up as 10 (0a).
  a.jmp(forward);         // two uses chained before the label is bound
  // This form ends at 13, so the same label needs a different value here, 4.
  a.jcc(Cond::L, forward);
  // Four bytes of filler, so that the second forward jump does not have a distance of zero.
  a.ud1(1);
  // Binding at offset 17 must fill in both waiting fields, each relative to its own jump.
  a.bind(forward);
  // The earlier label still works after the other was resolved: this jump ends at 19, and -19 is
  // ed.
  a.jmp(back);
  EXPECT_EQ(hex(a), "75 fe e9 0a 00 00 00 0f 8c 04 00 00 00 0f b9 40 01 eb ed");
  // A backward target beyond a byte's reach takes the long form.
  Assembler far;
  Label top;
  far.bind(top);
  // Forty instructions of four bytes put the jump at offset 160. A two-byte jump would need -162,
  // below the -128 that a signed byte can hold.
  for (int k = 0; k < 40; ++k) far.ud1(2);
  far.jmp(top);
  // Starting at 160 skips the filler. The five-byte jump ends at 165, and -165 is ffffff5b, stored
  // low byte first.
  EXPECT_EQ(hex(far, 160), "e9 5b ff ff ff");
}

}  // namespace
}  // namespace kex::engine::internal::baseline
