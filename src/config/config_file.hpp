#pragma once

#include <string>

#include "error.hpp"

namespace tovik {

// The bytes of the configuration file at `path` (for the Python module: "tovik.toml" in the working
// directory, or the path given to init_from). An unreadable file is a Config error
// "could not read config file {path}: {the operating system's reason}". Blocking file I/O.
[[nodiscard]] Result<std::string> read_config_file(const std::string& path);

}  // namespace tovik
