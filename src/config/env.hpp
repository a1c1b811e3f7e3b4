#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovik {

// Looks up one environment variable by name: its raw bytes, or nothing when it is not set. Reading the
// configuration takes one of these so that tests can supply their own environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment. A name that no variable can have (empty, or holding "=" or a NUL byte) is
// reported as not set rather than matching a prefix of another variable.
EnvLookup process_env();

}  // namespace tovik
