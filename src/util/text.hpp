#pragma once

#include <string>
#include <string_view>

namespace tovik {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Length of the well-formed UTF-8 sequence at the start of a non-empty `bytes`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view bytes) noexcept;
// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD as Python's "replace" does.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovik
