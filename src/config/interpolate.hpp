#pragma once

#include <string>
#include <string_view>

#include "config/env.hpp"
#include "error.hpp"

namespace tovik {

// Expands the environment references of one configuration string value, left to right: "${NAME}"
// inserts the variable's value, "${NAME:-default}" the default when the variable is not set or does not
// hold valid UTF-8. The name is trimmed of Unicode white space, the default is kept as written and ends
// at the first "}". Inserted text is never scanned again, so references do not nest, and there is no
// escape: every "${" starts a reference.
// Errors (Config): "unterminated `${` in config value: {}" with the whole value quoted (a connection
// string's password masked, and the whole value masked when it is `secret`), and
// "config references ${NAME} but NAME is not set in the environment (use ${NAME:-default} to supply a
// fallback)".
[[nodiscard]] Result<std::string> interpolate_value(std::string_view value, const EnvLookup& env,
                                                    bool secret = false);

}  // namespace tovik
