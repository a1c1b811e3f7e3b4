#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "util/secret_mask.hpp"

namespace tovik::detail {

// A key whose value is a secret as a whole (the blob signing secret): no message shows that value.
inline bool is_secret_key(std::string_view key) noexcept { return key == "signing_secret"; }

// The passwords a connection string holds, as written (see password_spans).
std::vector<std::string> passwords_of(std::string_view conninfo);

// Whether `text` holds one of `secrets` (empty ones aside), ASCII letter case ignored: messages show
// some values lower-cased.
bool holds_secret(std::string_view text, const std::vector<std::string>& secrets);

// The secrets a parsed configuration holds where they stand as texts, in each of their secret_forms:
// the blob signing secret and the passwords of the database URLs.
std::vector<std::string> secrets_of(const toml::table& root);

// What a syntax report must not show of one line of the configuration text, as ordered byte ranges of
// `line`: the value of a secret key set on it, the password of a connection string on it, and, on a line
// that sets `url` to a URL whose password has no end, everything after the password's ":". Keys are
// recognised by the name the parser reads, however they are spelled ("signing\u005fsecret").
std::vector<TextSpan> secret_spans_of_line(std::string_view line);

// The secrets of a configuration text that may not parse, read line by line from the strings given to a
// secret key or to `url` (as written and as the parser decodes them), in each of their secret_forms: a
// syntax report masks them wherever they show.
std::vector<std::string> secrets_in_text(std::string_view text);

// Whether line `n` (from 1) of the configuration text lies inside a multi-line string or array that
// began on a line setting a secret key or a `url`: a syntax report then shows none of that line.
bool continues_secret_value(std::string_view text, std::uint32_t n);

}  // namespace tovik::detail
