/*
 * Checks the text form and random generation of UUIDs, and a keyed 64-bit hash. Fixed inputs are
 * compared with exact outputs, random ones only by properties that must hold whatever was drawn.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/siphash.hpp"
#include "util/uuid.hpp"

namespace tovik {
namespace {

TEST(Uuid, TextFormRoundTrips) {
  const auto u = Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bytes[0], 0x00);
  EXPECT_EQ(u->bytes[15], 0xff);
  EXPECT_EQ(u->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  // The refused forms include one without hyphens, one in braces, one with a digit that is not
  // hex, one of the right length with its first hyphen a place early, and one with a digit too
  // many.
  for (const char* bad : {"", "00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
                          "00112233-4455-6677-8899-aabbccddeefg", "0011223-34455-6677-8899-aabbccddeeff",
                          "00112233-4455-6677-8899-aabbccddeeff0"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.version(), 4u);
    // The top two bits of byte 8 must be 10, so the byte lies between 0x80 and 0xbf.
    EXPECT_EQ(u.bytes[8] & 0xc0, 0x80) << "RFC 9562 variant";
    EXPECT_TRUE(seen.insert(u).second);
  }
}

TEST(SipHash, ReferenceVectors) {
  // The reference implementation's vectors: key 00..0f, message 00..(n-1).
  SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string msg;
  for (int i = 0; i < 16; ++i) msg.push_back(static_cast<char>(i));
  // SipHash reads 8 bytes at a time, so the lengths 0, 1, 8 and 15 cover no input, a partial word,
  // one full word, and a full word with the longest remainder.
  EXPECT_EQ(siphash24(key, std::string_view(msg).substr(0, 0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, std::string_view(msg).substr(0, 1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(key, std::string_view(msg).substr(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, std::string_view(msg).substr(0, 15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, EveryTableDrawsItsOwnKey) {
  KeyedHash a;
  KeyedHash b;
  EXPECT_FALSE(a.key.k0 == b.key.k0 && a.key.k1 == b.key.k1);
  EXPECT_NE(a("same key"), b("same key"));
}

}  // namespace
}  // namespace tovik
