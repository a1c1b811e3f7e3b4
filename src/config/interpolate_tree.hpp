#pragma once

#include <toml++/toml.h>

#include "config/env.hpp"
#include "error.hpp"

namespace tovik::detail {

// Stage 2 of reading the configuration: rewrites every string value of the tree in place with
// interpolate_value, visiting the values of each table in ascending byte order of their keys and the
// elements of each array in order, and stops at the first failure. Keys, table names and values of other
// types are left alone.
[[nodiscard]] Status interpolate_env(toml::table& root, const EnvLookup& env);

}  // namespace tovik::detail
