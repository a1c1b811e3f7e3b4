#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovik {

// The name that the user database gives `uid`, if it gives one. Blocking (it may ask a directory
// service); thread-safe.
std::optional<std::string> user_name(uid_t uid);

}  // namespace tovik
