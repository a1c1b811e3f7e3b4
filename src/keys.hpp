#pragma once

#include <string>
#include <string_view>

#include "util/sha256.hpp"

// Helpers whose results are written into rows, channel names, span fields and URLs that other processes
// read: every rule here is part of the stored format.
namespace tovik {

// "{namespace}:{key}", or the key alone when the namespace is empty. The key is not inspected.
std::string ns_key(std::string_view ns, std::string_view key);
// The same rule, for a namespace held in the caller's settings.
inline std::string ns_key_in(const std::string& ns, std::string_view key) { return ns_key(ns, key); }
// Removes "{namespace}:" from the front of a stored name; any other name comes back unchanged.
std::string strip_ns(std::string_view ns, std::string_view stored);

// 64 lower-case hex digits, two per byte, high nibble first.
std::string hex_lower(const Digest& digest);
std::string sha256_hex(std::string_view bytes);
// The first 16 hex digits of sha256_hex: names a key in a span without showing it.
std::string key_hash(std::string_view bytes);

// HMAC-SHA256 (RFC 2104): feed the message with update, then take the 32-byte tag.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  void update(std::string_view bytes) { inner_.update(bytes); }
  Digest finish();

 private:
  Sha256 inner_;
  Sha256 outer_;
};

inline HmacSha256 hmac_sha256(std::string_view key) { return HmacSha256(key); }

}  // namespace tovik
