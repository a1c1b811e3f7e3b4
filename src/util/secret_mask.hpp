#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik {

// What error texts show instead of a secret.
inline constexpr std::string_view kSecretMask = "***";

// A byte range [first, second) of a text.
using TextSpan = std::pair<std::size_t, std::size_t>;

// Where a connection string holds a password, in order: a URL's userinfo password (after the first ":"
// behind "://", up to the last "@" after it), each "password=" value of a URL's query, and each
// password value of a "keyword = value" string. Read generously, so that a string the client library
// refuses as broken does not show its password either.
std::vector<TextSpan> password_spans(std::string_view conninfo);

// `text` with each of `spans` (ordered, not overlapping) replaced by kSecretMask.
std::string mask_spans(std::string_view text, const std::vector<TextSpan>& spans);

// `conninfo` with its passwords masked.
std::string mask_url_password(std::string_view conninfo);

// `message` with every double-quoted part that echoes password bytes of `conninfo` masked there: a
// quoted text found in `conninfo` only where it overlaps a password has the overlapping bytes replaced.
// Client libraries quote what they echo from a connection string ("invalid percent-encoded token: {}").
std::string mask_echoed_password(std::string_view message, std::string_view conninfo);

}  // namespace tovik
