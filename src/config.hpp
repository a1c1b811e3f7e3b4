#pragma once

// Reading `tovik.toml` into a RuntimeConfig:
//   auto text = read_config_file("tovik.toml");            // the thin I/O step
//   auto config = RuntimeConfig::parse(*text);             // syntax, ${NAME} references, mapping, defaults
// Both fail only with Config errors. The pieces (read_toml_config, resolve_config, interpolate_value,
// seconds_to_duration, parse_backend_kind) are public for start-up and tests.

#include "config/backend_kind.hpp"      // IWYU pragma: export
#include "config/config_file.hpp"       // IWYU pragma: export
#include "config/env.hpp"               // IWYU pragma: export
#include "config/interpolate.hpp"       // IWYU pragma: export
#include "config/read_toml_config.hpp"  // IWYU pragma: export
#include "config/runtime_config.hpp"    // IWYU pragma: export
#include "config/seconds.hpp"           // IWYU pragma: export
#include "config/startup_checks.hpp"    // IWYU pragma: export
#include "config/toml_records.hpp"      // IWYU pragma: export
