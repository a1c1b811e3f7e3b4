#pragma once

#include <toml++/toml.h>

#include "config/toml_records.hpp"
#include "error.hpp"

namespace tovik::detail {

// Stage 3 of reading the configuration: maps the interpolated tree strictly onto TomlConfig. Tables are
// visited in ascending byte order of their keys and the first mismatch is reported as a Config error
// "config does not match the expected schema: " followed by one of
//   unknown field `{}`, expected {the record's keys}
//   missing field `url`
//   invalid type: {what was found}, expected {what the key takes}
//   invalid value: integer `{}`, expected u32|u64
// and a line break; every mismatch but an unknown key of the root table adds "in `{path}`" and a line
// break, the path being the keys leading to the mismatch joined by ".".
[[nodiscard]] Result<TomlConfig> map_toml_config(const toml::table& root);

}  // namespace tovik::detail
