// The module codec, the stack-depth limiter and the guest heap allocator on
// inputs shaped like validation code: many functions of a few hundred
// instructions with calls between them.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/allocator/freeing_bump.h"
#include "stackguard/stack_limiter.h"
#include "wasm/module_io.h"

namespace {

using corvex_wasm::Instruction;
using corvex_wasm::InstructionKind;

// Each round leaves the operand stack empty: the load replaces the address with a value, the add
// leaves one i32, and If consumes it. 20 rounds of 8 instructions plus the final End make 161
// instructions per body.
corvex_wasm::Module synthetic_module(std::uint32_t functions) {
  corvex_wasm::Module m;
  // Sections go in the order the binary format requires: type, function, memory, export, code.
  m.sections.push_back(
      corvex_wasm::TypeSection{{corvex_wasm::FunctionType{0x60, {corvex_wasm::ValueType::I32}, {}}}});
  // Every function uses type index 0. The number of entries here must equal the number of bodies
  // in the code section.
  m.sections.push_back(corvex_wasm::FunctionSection{std::vector<std::uint32_t>(functions, 0)});
  m.sections.push_back(corvex_wasm::MemorySection{{corvex_wasm::MemoryType{{17, std::nullopt}}}});
  m.sections.push_back(corvex_wasm::ExportSection{{{"main", {corvex_wasm::ExternalKind::Function, 0}}}});
  corvex_wasm::CodeSection code;
  for (std::uint32_t f = 0; f < functions; ++f) {
    corvex_wasm::FunctionBody body;
    // The i32 parameter is local 0, so these three i64 locals take indices 1 to 3; the body never
    // reads them.
    body.locals = {{3, corvex_wasm::ValueType::I64}};
    for (int i = 0; i < 20; ++i) {
      body.code.push_back(Instruction::local_get(0));
      body.code.push_back(
          Instruction::memory(InstructionKind::I32Load, {2, static_cast<std::uint32_t>(i * 4)}));
      body.code.push_back(Instruction::i32_const(1000 + i));
      body.code.push_back(Instruction::simple(InstructionKind::I32Add));
      body.code.push_back(Instruction::block(InstructionKind::If, corvex_wasm::BlockType::empty()));
      body.code.push_back(Instruction::local_get(0));
      // The calls form a ring: with 100 functions, 0 calls 1 and 99 calls 0. The call consumes the
      // i32 pushed just before it and returns nothing, as the block's empty type demands.
      body.code.push_back(Instruction::call((f + 1) % functions));
      body.code.push_back(Instruction::simple(InstructionKind::End));
    }
    // Closes the function body itself; the End inside the loop closes only the If.
    body.code.push_back(Instruction::simple(InstructionKind::End));
    code.entries.push_back(std::move(body));
  }
  m.sections.push_back(std::move(code));
  return m;
}

std::vector<std::uint8_t> synthetic_bytes(std::uint32_t functions) {
  return *corvex_wasm::write_module(synthetic_module(functions));
}

void BM_ParseModule(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = synthetic_bytes(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvex_wasm::parse_module(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseModule)->Arg(100)->Arg(2000);

void BM_WriteModule(benchmark::State& state) {
  corvex_wasm::Module m = synthetic_module(static_cast<std::uint32_t>(state.range(0)));
  // The encoded size is taken once, outside the timed loop, so throughput counts bytes written.
  std::size_t size = synthetic_bytes(static_cast<std::uint32_t>(state.range(0))).size();
  for (auto _ : state) {
    // The module is moved into the writer, so every iteration needs its own copy, made while the
    // timer is paused.
    state.PauseTiming();
    corvex_wasm::Module copy = m;
    state.ResumeTiming();
    benchmark::DoNotOptimize(corvex_wasm::write_module(std::move(copy)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteModule)->Arg(100)->Arg(2000);

void BM_InstrumentStackLimit(benchmark::State& state) {
  corvex_wasm::Module m = synthetic_module(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    corvex_wasm::Module copy = m;
    state.ResumeTiming();
    benchmark::DoNotOptimize(stackguard::instrument_stack_limit(std::move(copy), 65536));
  }
  // Items are functions, which makes the rates at 100 and 2000 directly comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InstrumentStackLimit)->Arg(100)->Arg(2000);

// Guest memory backed by a vector. Construction and growth both add whole pages, so the division
// in page_count() is exact.
class BufferMemory : public kc_allocator::HeapMemory {
 public:
  explicit BufferMemory(std::uint32_t pages) : bytes_(std::size_t{pages} * kc_allocator::kPageSize) {}
  std::uint32_t page_count() const override {
    return static_cast<std::uint32_t>(bytes_.size() / kc_allocator::kPageSize);
  }
  std::optional<std::uint32_t> maximum_pages() const override { return 2080; }
  bool grow_heap_pages(std::uint32_t pages) override {
    // resize() zeroes the new bytes and may move the buffer, so a pointer into it would not
    // survive growth; words are reached by offset instead.
    bytes_.resize(bytes_.size() + std::size_t{pages} * kc_allocator::kPageSize);
    return true;
  }
  kex::Result<std::uint64_t, kc_allocator::AllocatorError> read_heap_word(
      std::uint32_t offset) const override {
    return kc_allocator::read_word_in(bytes_, offset);
  }
  kex::Result<void, kc_allocator::AllocatorError> write_heap_word(std::uint32_t offset,
                                                                  std::uint64_t value) override {
    return kc_allocator::write_word_in(bytes_, offset, value);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// 64 live blocks of mixed sizes, freed and allocated again: the steady state
// of a guest call, served from the free lists.
void BM_AllocFree(benchmark::State& state) {
  BufferMemory memory(64);
  kc_allocator::FreeingBumpAllocator allocator(1 << 20);
  std::vector<std::uint32_t> live;
  // Sizes cycle through 16, 32 and so on up to 2048 bytes, giving eight blocks of each size.
  for (std::uint32_t i = 0; i < 64; ++i) live.push_back(*allocator.alloc_block(memory, 16u << (i % 8)));
  std::size_t next = 0;
  for (auto _ : state) {
    // This repeats the size the slot was first filled with: slot 10 asks for 16 << 2 = 64 bytes
    // both times. Freeing comes first, so the request can be met by the block just released.
    std::uint32_t size = 16u << (next % 8);
    (void)allocator.free_block(memory, live[next]);
    live[next] = *allocator.alloc_block(memory, size);
    next = (next + 1) % live.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocFree);

}  // namespace
