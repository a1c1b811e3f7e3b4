#pragma once

#include <string>

#include "error.hpp"

namespace tovik::embedded::detail {

// The SHA-256 of everything `fd` reads from its start, as 64 lower-case hexadecimal digits; `fd` is
// left at its start again. Blocking. Errors: kind Config, the operating system's account of the
// failing read or seek.
[[nodiscard]] Result<std::string> sha256_hex_of_file(int fd);

}  // namespace tovik::embedded::detail
