#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "auth/provider.hpp"
#include "error.hpp"

// The checks and the minting shared by both auth providers.
namespace tovik::auth {

inline constexpr std::size_t kMaxUserIdBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 255;
inline constexpr double kMaxAbsoluteTimeoutSecs = 315'360'000.0;  // 3650 days
inline constexpr std::size_t kTokenBytes = 32;

// A user id (sessions) or owner id (API keys): 1 to 255 bytes.
Status check_identifier(std::string_view id);
Status check_timeouts(const SessionTimeouts& t);
Status check_label(std::string_view label);

// 64 lower-case hex digits of 32 random bytes. Throws std::runtime_error when the operating system's
// random source fails (callers turn that into their error).
std::string new_session_token();
// "tk_" and 64 lower-case hex digits of 32 random bytes; throws as above.
std::string new_api_key_secret();
// A random version-4 UUID in its 36-character lower-case hyphenated form; throws as above.
std::string new_uuid_v4();

// The random source failing while minting; no operation has an error of its own for it.
Error random_source_error();

}  // namespace tovik::auth
