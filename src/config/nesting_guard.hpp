#pragma once

#include <string_view>

#include "error.hpp"

namespace tovik::detail {

// The most key levels that dotted keys of one line may add. No valid configuration comes near it (its
// deepest key is databases.<name>.<key>); it exists because the TOML parser descends recursively once
// per dotted-key level, so a few tens of thousands of levels would overflow the stack.
inline constexpr int kMaxDottedLevelsPerLine = 1000;

// Refuses, before parsing, a document in which the dotted keys of one line (table headers and inline
// tables included) hold more than kMaxDottedLevelsPerLine dots in runs of two or more, reported like a
// syntax error ("invalid TOML config: TOML parse error at line {}, column {}" ...). Dots inside strings
// and comments, and the single dot of a number or a two-part key, do not count: nesting through those is
// bounded by the parser's own limit on nested inline tables and arrays.
[[nodiscard]] Status check_key_nesting(std::string_view text);

}  // namespace tovik::detail
