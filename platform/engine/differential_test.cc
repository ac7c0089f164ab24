// Real compiler output: testdata/guest_algorithms.c built to WebAssembly
// (MVP) by clang, run by the engine, and the same source compiled into this
// test natively; the results must agree bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/engine/engine.h"

namespace native {
#include "platform/engine/testdata/guest_algorithms.c"
}  // namespace native

namespace kex::engine {
namespace {

class Guest {
 public:
  // Takes the guest through the full path, from wasm bytes to artifact to loaded instance. The
  // linker holds no definitions, so instantiation succeeds only while the guest module imports
  // nothing.
  explicit Guest(OptLevel level) : engine_(make_engine(level)), store_(engine_, nullptr) {
    std::ifstream in("testdata/guest_algorithms.wasm", std::ios::binary);
    std::vector<std::uint8_t> wasm(std::istreambuf_iterator<char>(in), {});
    auto artifact = engine_.precompile(wasm);
    EXPECT_TRUE(artifact.has_value()) << artifact.error().display();
    Module module = *engine_.deserialize(*artifact);
    instance_ = *(*Linker(engine_).instantiate_pre(module)).instantiate(store_);
  }

  // Makes room for exactly one result, so it suits only exports that return a single value; a
  // mismatch comes back as a trap and fails the expectation.
  RawValue call(const char* name, std::vector<RawValue> args) {
    std::vector<RawValue> results(1);
    auto r = instance_->get_func(name)->call(store_, args, results);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message;
    return results[0];
  }

 private:
  static Engine make_engine(OptLevel level) {
    Config config;
    config.opt_level = level;
    return *Engine::create(config);
  }
  // The store is built from the engine, so the engine must be declared first; members are
  // initialised in declaration order and destroyed in reverse.
  Engine engine_;
  Store store_;
  // Optional because an Instance has no default constructor and can only be made in the
  // constructor's body, once the module is loaded.
  std::optional<Instance> instance_;
};

// Comparing bit patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which == on
// doubles does.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

TEST(Differential, CompiledCAgreesWithNative) {
  // With None the tier rule picks the baseline tier for every function; with Speed it may pick the
  // optimising one, so both levels are compared with native code.
  for (OptLevel level : {OptLevel::None, OptLevel::Speed}) {
    Guest guest(level);
    // Covers empty and one-byte input as well as 65536, the size of one WebAssembly page.
    for (std::uint32_t length : {0u, 1u, 1000u, 65536u}) {
      EXPECT_EQ(static_cast<std::uint64_t>(
                    guest
                        .call("fnv_hash",
                              {RawValue::from_i32(static_cast<std::int32_t>(length)), RawValue::from_i32(7)})
                        .i64()),
                native::fnv_hash(length, 7));
    }
    for (std::int32_t count : {1, 17, 4096}) {
      EXPECT_EQ(guest.call("sort_checksum", {RawValue::from_i32(count), RawValue::from_i32(count * 3)}).i64(),
                native::sort_checksum(count, count * 3));
    }
    EXPECT_EQ(guest.call("mandelbrot", {RawValue::from_i32(48), RawValue::from_i32(300)}).i32(),
              native::mandelbrot(48, 300));
    for (double a : {1.5, -0.1, 1e300}) {
      EXPECT_EQ(guest.call("float_mix", {RawValue::from_f64(a), RawValue::from_f64(2.25)}).f64_bits(),
                bits(native::float_mix(a, 2.25)))
          << a;
    }
  }
}

}  // namespace
}  // namespace kex::engine
