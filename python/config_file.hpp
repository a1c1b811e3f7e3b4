#pragma once

#include <string>

#include "error.hpp"

namespace tovik::py {

// The whole of a configuration file as UTF-8 text, read with blocking I/O. Fails with Config "could not
// read config file {path}: {reason}", the path as passed, the reason being "{description} (os error
// {errno})" for an operating-system failure, "stream did not contain valid UTF-8" for text that is not
// UTF-8, or "file name contained an unexpected NUL byte" for a path holding U+0000.
[[nodiscard]] Result<std::string> read_config_file(const std::string& path);

}  // namespace tovik::py
