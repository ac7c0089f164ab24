// The settings of an engine, listed in config.def. Every setting that
// changes generated code is part of the fingerprint that artifacts carry, so
// an artifact only loads into an engine configured the same way.
// Engine::create refuses settings the engine does not implement, naming them.
#pragma once

#include <cstdint>
#include <string>

namespace kex::engine {

enum class OptLevel : std::uint8_t { None, Speed, SpeedAndSize };

enum class ProfilingStrategy : std::uint8_t { None, JitDump };

// The members come from config.def.
struct Features {
#define KEX_CONFIG_FIELD_Config(name, Type, initial)
#define KEX_CONFIG_FIELD_Features(name, Type, initial) Type name = initial;
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding) KEX_CONFIG_FIELD_##Group(name, Type, initial)
#include "platform/engine/config.def"
#undef KEX_CONFIG_FIELD_Config
#undef KEX_CONFIG_FIELD_Features
  friend bool operator==(const Features&, const Features&) = default;
};

struct Config {
#define KEX_CONFIG_FIELD_Config(name, Type, initial) Type name = initial;
#define KEX_CONFIG_FIELD_Features(name, Type, initial)
#define KEX_CONFIG_FIELD(Group, name, Type, initial, Binding) KEX_CONFIG_FIELD_##Group(name, Type, initial)
#include "platform/engine/config.def"
#undef KEX_CONFIG_FIELD_Config
#undef KEX_CONFIG_FIELD_Features
  Features features;
};

// The setting of `config` that the engine does not implement, or empty:
// "the reference types feature", "jitdump profiling", ...
[[nodiscard]] std::string unsupported_setting(const Config& config);

}  // namespace kex::engine
