#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Length of the well-formed UTF-8 sequence at the start of a non-empty `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;
// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// The pieces of `text` between runs of Unicode White_Space, none of them empty. A byte that does not
// start a valid UTF-8 sequence counts as a non-space character of its own.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD as Python's "replace" does.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovik
