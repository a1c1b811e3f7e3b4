/*
 * Makes, reads, writes and hashes 16-byte UUIDs. Parsing and printing both work byte by byte, two
 * digits each, and differ only in where they count hyphens: parse by character, to_string by byte.
 */
#include "util/uuid.hpp"

#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace tovik {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

void random_bytes(void* out, std::size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) std::abort();
}

Uuid Uuid::random_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // The high nibble becomes the version, the low one stays random: 0xab turns into 0x4b.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // The top two bits become 10, the RFC variant: 0xff turns into 0xbf.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  Uuid u;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    // Each group has an even number of digits, so the last pair starts at 34 and i + 1 stays
    // inside the 36 characters.
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0 || is_hyphen_position(i + 1)) return std::nullopt;
    u.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return s;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  // Random ids are uniform already; mixing both halves keeps crafted ids (version 8) apart too.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Without the multiplication, ids with equal halves would all hash to 0.
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ULL ^ b);
}

}  // namespace tovik
