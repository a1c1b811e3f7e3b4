#include "config/quote.hpp"

#include <cstdint>
#include <cstdio>

#include "util/text.hpp"

namespace tovik {
namespace {

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%x}", prefix, value);
  out += buf;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      append_hex_escape(out, "\\x{", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, "\\u{", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (len == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      // C1 control characters U+0080-U+009F.
      append_hex_escape(out, "\\u{", static_cast<std::uint8_t>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tovik
