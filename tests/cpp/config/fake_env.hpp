#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/env.hpp"

namespace tovik::test {

// An environment made of the given variables only.
inline EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tovik::test
