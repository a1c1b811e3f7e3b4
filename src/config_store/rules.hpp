#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// The argument rules and the environment override every config store shares.
namespace tovik::config {

inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 65'536;

// Invalid "config key must not be empty" / "config key is {} bytes; max is 256".
[[nodiscard]] Status check_key(std::string_view key);
// Limit "config value is {} bytes; max is 65536".
[[nodiscard]] Status check_value(std::size_t value_size);

// Reads one environment variable: its raw bytes when it exists, else absent. Injected so tests need not
// touch the process environment. Must be callable from any thread.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment. A name no variable can have (empty, holding "=" or a zero byte) reads as
// absent rather than matching a prefix of another variable.
EnvLookup process_environment();

// The override of a configuration value: "TOVIK_CFG_" + the key as given, then (only when the key has an
// ASCII lower-case letter) "TOVIK_CFG_" + the key with a-z upper-cased. A variable whose value is not
// valid UTF-8 counts as unset. The value is returned unchanged, the empty text included.
std::optional<std::string> env_override(const EnvLookup& env, std::string_view key);

}  // namespace tovik::config
