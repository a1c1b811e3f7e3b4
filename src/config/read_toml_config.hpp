#pragma once

#include <string_view>

#include "config/env.hpp"
#include "config/toml_records.hpp"
#include "error.hpp"

namespace tovik {

// The first three stages of reading `tovik.toml`, each run only when the one before succeeded: TOML
// syntax, environment interpolation of every string value, strict mapping onto TomlConfig. Every
// failure is a Config error (see toml_syntax.hpp, interpolate.hpp and toml_mapper.hpp for the texts);
// nothing partial is returned. Reads nothing but `env`, once per reference; safe on any thread.
[[nodiscard]] Result<TomlConfig> read_toml_config(std::string_view text, const EnvLookup& env);

}  // namespace tovik
