/*
 * Supplies an EnvLookup over getenv that keeps no state and copies each value, so a result
 * survives later changes to the environment.
 */
#include "config/env.hpp"

#include <cstdlib>

namespace tovik {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace tovik
