/*
 * Converts bytes to unpadded Base64 and back, using one alphabet and a reverse table derived from
 * it at compile time. Decoding checks every character and then the length before it builds output,
 * so its bit loop needs no checks of its own. A refused text returns a fault and no bytes.
 */
#include "auth/b64.hpp"

#include <array>
#include <cstdint>

namespace tovik::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1, '=' among them, so padded text is refused.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> rev{};
  for (auto& v : rev) v = -1;
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return rev;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string b64_encode(std::string_view bytes) {
  std::string out;
  // The exact length, rounded up: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give 3, 3 bytes
  // give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string_view b64_fault_text(B64Fault fault) noexcept {
  return fault == B64Fault::Length ? "invalid Base64 length" : "invalid Base64 encoding";
}

B64Decoded b64_decode(std::string_view text) {
  B64Decoded out;
  for (char c : text) {
    if (kReverse[static_cast<unsigned char>(c)] < 0) {
      out.fault = B64Fault::Encoding;
      return out;
    }
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    out.fault = B64Fault::Length;
    return out;
  }
  out.bytes.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Bits already written out may shift off the top; at most 6 are still pending here.
    acc = (acc << 6) | static_cast<std::uint32_t>(kReverse[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits of the last character that fill no byte must be zero, or two texts would name one value.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QQ" gives byte 65 with four zero bits left; "QR" gives 65 too but leaves 0001, so it is
    // refused.
    out.bytes.clear();
    out.fault = B64Fault::Encoding;
  }
  return out;
}

}  // namespace tovik::auth
