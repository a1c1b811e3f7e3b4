/*
 * Checks how keys gain and lose a namespace prefix and how they are hashed. Adding and stripping
 * the prefix are tested apart and then as inverses of each other, while the SHA-256 and HMAC
 * results are held to published vectors.
 */
#include "keys.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

struct StripCase {
  const char* ns;
  const char* stored;
  const char* expected;
};

TEST(Keys, StripNs) {
  // The prefix goes only when the stored key starts with the exact namespace, case included,
  // followed by a colon: "apple:x" stays whole because 'l' follows "app". Only the first prefix
  // goes, so "app:a:b" gives "a:b".
  const StripCase cases[] = {
      {"", "app:x", "app:x"}, {"app", "app:x", "x"},      {"app", "app:", ""},
      {"app", "app", "app"},  {"app", "apple:x", "apple:x"}, {"app", "other:x", "other:x"},
      {"App", "app:x", "app:x"}, {"app", "ap", "ap"},     {"app", "app:a:b", "a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + " / " + c.stored);
    EXPECT_EQ(strip_ns(c.ns, c.stored), c.expected);
  }
}

TEST(Keys, NsKeyRoundTrips) {
  EXPECT_EQ(ns_key("", "a:b"), "a:b");
  EXPECT_EQ(ns_key("app", ""), "app:");
  for (const char* ns : {"", "app", "x y"}) {
    // The key "app:" under namespace "app" is stored as "app:app:", and must lose one prefix, not
    // both.
    for (const char* key : {"", "k", "a:b", ":", "app:"}) {
      EXPECT_EQ(strip_ns(ns, ns_key(ns, key)), key) << ns << " " << key;
    }
  }
}

TEST(Keys, Digests) {
  // FIPS 180-4 test vectors.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The short hash is the first 16 hex digits of the full digest above, which is 8 of its 32
  // bytes.
  EXPECT_EQ(key_hash("abc"), "ba7816bf8f01cfea");
  Digest d{};
  d[0] = 0x0a;
  EXPECT_EQ(hex_lower(d).substr(0, 4), "0a00");
  EXPECT_EQ(hex_lower(d).size(), 64u);
}

// Runs one whole HMAC from key to lowercase hex, so that the cases can compare plain strings.
std::string tag(std::string_view key, std::string_view msg) {
  auto h = hmac_sha256(key);
  h.update(msg);
  return hex_lower(h.finish());
}

TEST(Keys, HmacSha256) {
  // RFC 4231 test cases 1, 2 and 6 (a 131-byte key, hashed first).
  EXPECT_EQ(tag(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(tag("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(tag(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // A key of 100 bytes exceeds the 64-byte block of SHA-256, so HMAC uses its raw 32-byte digest
  // instead; passing that digest as the key must give the same tag.
  const std::string long_key(100, 'k');
  const Digest kd = Sha256::of(long_key);
  EXPECT_EQ(tag(long_key, "m"), tag(std::string_view(reinterpret_cast<const char*>(kd.data()), kd.size()), "m"));
  EXPECT_NE(tag(std::string(64, 'k'), "m"), tag(hex_lower(Sha256::of(std::string(64, 'k'))), "m"));
  EXPECT_EQ(tag("", "").size(), 64u);
}

}  // namespace
}  // namespace tovik
