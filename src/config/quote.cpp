/*
 * Renders arbitrary bytes as quoted text for messages. quote_text walks the input one UTF-8
 * sequence at a time and asks sequence_length whether the next bytes form a character. A byte that
 * starts none is escaped alone and the walk resumes at the byte after it, so the text behind a bad
 * byte still shows.
 */
#include "config/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace tovik {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t sequence_length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop condition in quote_text
  // ensures that.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t need = 0;
  // The range allowed for the second byte, narrowed below to refuse overlong forms (after E0 and
  // F0), surrogates (after ED) and code points above U+10FFFF (after F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text: for E2 82 the size is 2 and `need` is 2, so
  // the result is 0.
  if (s.size() <= need) return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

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
    const std::size_t len = sequence_length(text.substr(i));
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
