#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tovik {

// SipHash-2-4 (Aumasson and Bernstein): a keyed hash for tables whose keys come from outside. With a
// secret random key, nobody who does not know the key can choose keys that collide, so a hash table
// keyed by it cannot be driven into one bucket.
struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // A fresh key from OpenSSL's generator.
  static SipKey random();
};

std::uint64_t siphash24(const SipKey& key, std::string_view data) noexcept;

// A hash functor for std::unordered_map holding its own random key, drawn when the functor is made:
// each table gets a seed of its own.
struct KeyedHash {
  SipKey key = SipKey::random();

  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(siphash24(key, s)); }
  template <std::size_t N>
  std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
    return (*this)(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
  }
};

}  // namespace tovik
