/*
 * Keys four state words, absorbs the input as little-endian 8-byte blocks, then runs closing
 * rounds and folds the state into one word, so results do not depend on the machine's byte order.
 */
#include "util/siphash.hpp"

#include <cstring>

#include "util/uuid.hpp"

namespace tovik {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipKey SipKey::random() {
  SipKey key;
  random_bytes(&key.k0, sizeof key.k0);
  random_bytes(&key.k1, sizeof key.k1);
  return key;
}

std::uint64_t siphash24(const SipKey& key, std::string_view data) noexcept {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8));
  // The last block carries the 0 to 7 leftover bytes low and the length modulo 256 in its top
  // byte: 13 bytes give one whole block, then 5 bytes combined with 13 << 56. It is absorbed even
  // for empty input.
  s.absorb(load_le(p + whole, n % 8) | static_cast<std::uint64_t>(n & 0xff) << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tovik
