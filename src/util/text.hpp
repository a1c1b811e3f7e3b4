#pragma once

#include <string>
#include <string_view>

namespace tovik {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD as Python's "replace" does.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovik
