#pragma once

#include <string>
#include <string_view>

namespace tovik {

// `text` between double quotes, as configuration messages show a value: double quotes and backslashes
// are escaped with a backslash, tab, carriage return, line feed and NUL as \t \r \n \0, and every other
// control character (U+0001-U+001F, U+007F-U+009F) as \u{hex}. Invalid UTF-8 bytes are shown as
// \x{hex} so the message itself stays valid UTF-8.
std::string quote_text(std::string_view text);

}  // namespace tovik
