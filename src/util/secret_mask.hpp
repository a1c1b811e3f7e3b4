#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace tovik {

// What error texts show instead of a secret.
inline constexpr std::string_view kSecretMask = "***";

// A byte range [first, second) of a text.
using TextSpan = std::pair<std::size_t, std::size_t>;

// The shortest secret masked wherever its value occurs in a message. A shorter one (a password of one
// to three bytes) would match by chance inside ordinary words, numbers and names ("a", "12", "db") and
// turn every message into *** garbage; it is masked only where the shape of the text shows it to be the
// password (password_spans, the echo of a connection string).
inline constexpr std::size_t kShortestMaskedValue = 4;

// Where a connection string holds a password, in order: a URL's userinfo password (after the first ":"
// behind "://", up to the last "@" after it), each "password=" value of a URL's query, and each
// password value of a "keyword = value" string. A text that is neither (no "://", and not beginning
// with "keyword =") is read as a URL whose slashes went missing or astray ("postgresql:/app:pw@db",
// "postgresql//app:pw@db", "postgresql:app:pw@db"): its password lies between the user's ":" and the
// last "@", as a URL parser would take it. Read generously, so that a string the client library refuses
// as broken does not show its password either.
std::vector<TextSpan> password_spans(std::string_view conninfo);

// The password values of a "keyword = value" string only, wherever "password" starts a word of `text`.
std::vector<TextSpan> keyword_password_spans(std::string_view text);

// The forms in which a message may show a secret written as `value`: as written, percent-decoded (as a
// URL's parts are) and with backslash escapes undone (as a quoted keyword value is).
std::vector<std::string> secret_forms(std::string_view value);

// `text` with every occurrence of each of `secrets` at least kShortestMaskedValue bytes long replaced by
// kSecretMask (overlapping occurrences masked as one).
std::string mask_values(std::string_view text, const std::vector<std::string>& secrets);

// `error` with its message and source masked by value (mask_values); its kind and retryability kept.
Error without_secrets(Error error, const std::vector<std::string>& secrets);

// `spans` ordered, those that overlap or touch joined into one, empty ones dropped.
std::vector<TextSpan> merged_spans(std::vector<TextSpan> spans);

// Where `text` holds one of `secrets` at least kShortestMaskedValue bytes long, merged.
std::vector<TextSpan> value_spans(std::string_view text, const std::vector<std::string>& secrets);

// `text` with each of `spans` (ordered, not overlapping) replaced by kSecretMask.
std::string mask_spans(std::string_view text, const std::vector<TextSpan>& spans);

// `conninfo` with its passwords masked.
std::string mask_url_password(std::string_view conninfo);

// `message` with the passwords of `conninfo` masked by value (in each of their secret_forms), then every
// double-quoted part that echoes password bytes of `conninfo` masked there: a quoted text found in
// `conninfo` only where it overlaps a password has the overlapping bytes replaced. Client libraries quote
// what they echo from a connection string ("invalid percent-encoded token: {}"); the value pass catches
// an echo the quotes do not delimit (a password holding '"').
std::string mask_echoed_password(std::string_view message, std::string_view conninfo);

}  // namespace tovik
