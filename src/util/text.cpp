/*
 * Validates, trims, splits and repairs UTF-8 text. The public functions rely on
 * valid_sequence_length to measure the sequence at a position, and its result decides how far
 * their loops advance or whether they stop. decode_at turns a sequence into a code point only
 * after that check, since it tests nothing itself. Trimming and splitting return views into the
 * caller's text, so that text must outlive them, while utf8_lossy builds a new string.
 */
#include "util/text.hpp"

#include <cstdint>

namespace tovik {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid (the maximal
// subpart rule decides how many bytes one replacement covers, see utf8_lossy).
std::size_t valid_sequence_length(std::string_view s, std::size_t& maximal_invalid) noexcept {
  // Reads the first byte without a size check, so callers must pass a non-empty view.
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  maximal_invalid = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte alone; they tighten to refuse overlong forms (E0 80, F0 80),
  // surrogates (ED A0) and values above U+10FFFF (F4 90).
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid case.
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
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes accepted so far: E2 82 41 fails at 41 with 2 here, so utf8_lossy replaces
    // E2 82 by one U+FFFD and then reads 41 as a letter.
    maximal_invalid = i + 1;
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t len) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) noexcept {
  std::size_t ignored = 0;
  return valid_sequence_length(bytes, ignored);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t ignored = 0;
    const std::size_t len = valid_sequence_length(bytes.substr(i), ignored);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t ignored = 0;
    const std::size_t len = valid_sequence_length(text.substr(start), ignored);
    if (len == 0 || !is_white_space(decode_at(text.substr(start), len))) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to the start of each last character.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<std::uint8_t>(text[begin]) & 0xC0) == 0x80) --begin;
    std::size_t ignored = 0;
    const std::size_t len = valid_sequence_length(text.substr(begin, end - begin), ignored);
    // The sequence must fill the span up to end exactly; a stray continuation byte or a cut-off
    // character gives another length, and trimming stops there.
    if (len != end - begin || !is_white_space(decode_at(text.substr(begin), len))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  bool in_piece = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t ignored = 0;
    const std::size_t len = valid_sequence_length(text.substr(i), ignored);
    const bool space = len != 0 && is_white_space(decode_at(text.substr(i), len));
    if (space && in_piece) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_start = i;
      in_piece = true;
    }
    // A length of 0 must still advance, or the loop would never end.
    i += len == 0 ? 1 : len;
  }
  // Text that ends without white space leaves its last piece open.
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal_invalid = 1;
    const std::size_t len = valid_sequence_length(bytes.substr(i), maximal_invalid);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += maximal_invalid;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tovik
