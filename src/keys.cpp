/*
 * Builds and takes apart stored names, and turns bytes into hex digests and HMAC tags. ns_key and
 * strip_ns undo each other for one namespace, so their rules must change together. An HmacSha256
 * is primed with the key in its constructor, takes the message through update and gives its tag
 * once, from finish.
 */
#include "keys.hpp"

#include <array>

namespace tovik {

std::string ns_key(std::string_view ns, std::string_view key) {
  if (ns.empty()) return std::string(key);
  std::string out;
  out.reserve(ns.size() + 1 + key.size());
  out.append(ns).push_back(':');
  out.append(key);
  return out;
}

std::string strip_ns(std::string_view ns, std::string_view stored) {
  if (ns.empty()) return std::string(stored);
  // The size test keeps stored[ns.size()] in range, and the ':' test stops a longer namespace from
  // matching: with "app", "app:x" gives "x" but "apple:x" comes back whole.
  if (stored.size() > ns.size() && stored.substr(0, ns.size()) == ns && stored[ns.size()] == ':') {
    return std::string(stored.substr(ns.size() + 1));
  }
  return std::string(stored);
}

std::string hex_lower(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(Sha256::of(bytes)); }

std::string key_hash(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

HmacSha256::HmacSha256(std::string_view key) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> padded{};
  // A key over 64 bytes is replaced by its digest; a shorter one is followed by the zeros already
  // in padded.
  if (key.size() > kBlock) {
    const Digest d = Sha256::of(key);
    std::copy(d.begin(), d.end(), padded.begin());
  } else {
    std::copy(key.begin(), key.end(), padded.begin());
  }
  std::array<char, kBlock> ipad{};
  std::array<char, kBlock> opad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(padded[i] ^ 0x36);
    opad[i] = static_cast<char>(padded[i] ^ 0x5c);
  }
  inner_.update(std::string_view(ipad.data(), kBlock));
  outer_.update(std::string_view(opad.data(), kBlock));
}

Digest HmacSha256::finish() {
  const Digest inner = inner_.finish();
  outer_.update(std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
  return outer_.finish();
}

}  // namespace tovik
