/*
 * Checks how presigned blob URLs are built and verified, using fixed HMAC-SHA256 signatures and
 * tables of failing input. The current time is passed in as an argument, so expiries come out
 * exact and no clock has to be faked. The upload signature confirmed in the first test is the one
 * the verification table later tampers with, so the two must change together. The last test takes
 * a signature out of a new URL and gives it back to the verifier. Error tests also pin the order
 * of the checks, since a caller sees just the first failure.
 */
#include "blob/presign.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kExpires = 1'700'000'000;
// One hour before kExpires, so an expiry of 3600 seconds lands exactly on the second that the
// fixed signatures cover.
const WallTime kNow = WallTime(std::chrono::seconds(kExpires - 3600));

// The default secret is the key behind the fixed signatures for "a b/c.txt", so changing it
// invalidates them. Passing nullopt or an empty string leads to the Config error instead.
BlobSettings settings(std::optional<std::string> secret = "s3cret") {
  return BlobSettings{"app", "https://files.example/up", std::move(secret)};
}

// Signatures computed apart from this code (a reference HMAC-SHA256), over "{method}\n{key}\n{expires}\n{max}".
TEST(Presign, UrlsCarryTheReferenceSignatures) {
  // The key is signed raw and percent-encoded in the URL alone: the signed text is "PUT", "a
  // b/c.txt", 1700000000 and 1024, joined by newlines.
  auto up = blob::presign_upload_common(settings(), "a b/c.txt", Duration::from_secs(3600), 1024, kNow);
  ASSERT_OK(up);
  EXPECT_EQ(*up,
            "https://files.example/up?key=a%20b%2Fc%2Etxt&expires=1700000000&max_bytes=1024"
            "&sig=5cf4460f54bd7cc6a5df35eed9c322826b7278f4fa7f9d5a78879e344dc79d5c");
  // A download takes no size limit, so 0 fills that place both in the URL and in the signed text,
  // which starts with "GET".
  auto down = blob::presign_download_common(settings(), "a b/c.txt", Duration::from_secs(3600), kNow);
  ASSERT_OK(down);
  EXPECT_EQ(*down,
            "https://files.example/up?key=a%20b%2Fc%2Etxt&expires=1700000000&max_bytes=0"
            "&sig=01c044b49ff1aea80f43e14cd0ce2c99b973de43b3ae0bdcb5ac0b235f6251b4");
  // A secret longer than a hash block is a key like any other.
  auto long_secret = blob::sign_presigned_url(std::string(100, 'x'), "/f?v=1", true, "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87",
                                              Duration::from_secs(3600), MAX_OBJECT_BYTES,
                                              WallTime(std::chrono::seconds(2'000'000'000 - 3600)));
  // Encoding works byte by byte: the key's four characters are eight UTF-8 bytes and give eight
  // %XX groups. The size is 50 * 1024 * 1024 = 52428800.
  EXPECT_EQ(long_secret, std::string("/f?v=1?key=%D0%BA%D0%BB%D1%8E%D1%87&expires=2000000000&max_bytes=52428800"
                                     "&sig=d3802ba1c1e7050aa755f4c3fe86378000453c9243088c86ebee5de1690e40fc"));
}

TEST(Presign, PercentEncodingKeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(blob::percent_encode("AZaz09"), "AZaz09");
  // Stricter than RFC 3986, which lets "-", ".", "_" and "~" stand unescaped; this is why "c.txt"
  // appears as "c%2Etxt" in the URLs above. Hex digits are upper case.
  EXPECT_EQ(blob::percent_encode("-._~ /%"), "%2D%2E%5F%7E%20%2F%25");
  EXPECT_EQ(blob::percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

TEST(Presign, ExpiryIsTheWholeSecondOfNowPlusExpiry) {
  const WallTime now = WallTime(std::chrono::seconds(100)) + 700ms;
  // The fraction is dropped after the addition: 100.7 + 0.5 = 101.2 gives 101. Cutting both parts
  // to seconds first would give 100.
  EXPECT_EQ(blob::expires_epoch_at(now, Duration{0, 500'000'000}), 101);
  // 100.7 + 0.2 = 100.9 still gives 100, so nothing is rounded up.
  EXPECT_EQ(blob::expires_epoch_at(now, Duration{0, 200'000'000}), 100);
  // -10 + 3 = -7 lies before the epoch and is raised to 0.
  EXPECT_EQ(blob::expires_epoch_at(WallTime(-10s), Duration::from_secs(3)), 0) << "before 1970";
  EXPECT_EQ(blob::expires_epoch_at(WallTime(-10s) - 1ns, Duration::from_secs(11)), 0);
  // A sum too large for the signed result stops at INT64_MAX; wrapping would produce an expiry in
  // the past.
  EXPECT_EQ(blob::expires_epoch_at(now, Duration{UINT64_MAX, 0}), INT64_MAX);
}

TEST(Presign, ChecksInOrderFirstFailureReported) {
  // Rows named "X before Y" break two rules at once and expect the error for X. Together they pin
  // the upload order: key, size cap, secret, expiry, zero size.
  struct Case {
    const char* name;
    bool upload;
    std::string key;
    Duration expiry;
    std::uint64_t max_bytes;
    std::optional<std::string> secret;
    ErrorKind kind;
    const char* text;
  };
  const Duration hour = Duration::from_secs(3600);
  // 7 days are 604800 seconds. The extra nanosecond shows that the limit compares the full
  // duration; a check on seconds alone would let it through.
  const Duration week_and_a_bit{604'800, 1};
  const Case cases[] = {
      {"empty key before the missing secret", false, "", hour, 0, std::nullopt, ErrorKind::Invalid,
       "invalid input: blob key must not be empty"},
      {"long key", true, std::string(1025, 'k'), hour, 1, "s", ErrorKind::Limit, "limit exceeded: key is 1025 bytes; max is 1024"},
      {"size cap before the missing secret", true, "k", hour, MAX_OBJECT_BYTES + 1, std::nullopt, ErrorKind::Limit,
       "limit exceeded: presign max_bytes exceeds the 50 MiB object cap"},
      {"missing secret before the expiry", true, "k", Duration{}, 0, std::nullopt, ErrorKind::Config,
       "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)"},
      {"download without secret", false, "k", hour, 0, std::nullopt, ErrorKind::Config,
       "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)"},
      // Signed with the empty key, a URL could be forged by anyone.
      {"upload with the empty secret", true, "k", hour, 1, "", ErrorKind::Config,
       "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)"},
      {"download with the empty secret", false, "k", hour, 0, "", ErrorKind::Config,
       "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)"},
      {"zero expiry before zero size", true, "k", Duration{}, 0, "s", ErrorKind::Invalid,
       "invalid input: presign expires must be positive"},
      {"a nanosecond over 7 days before zero size", true, "k", week_and_a_bit, 0, "s", ErrorKind::Limit,
       "limit exceeded: presign expires exceeds the 7-day maximum"},
      {"zero size", true, "k", hour, 0, "s", ErrorKind::Invalid,
       "invalid input: presign_upload max_bytes must be positive (0 admits only empty bodies)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobSettings s = settings(c.secret);
    // A download has no size argument, so max_bytes in those rows is just a filler.
    auto got = c.upload ? blob::presign_upload_common(s, c.key, c.expiry, c.max_bytes, kNow)
                        : blob::presign_download_common(s, c.key, c.expiry, kNow);
    EXPECT_ERROR(got, c.kind, c.text);
  }
  // The bounds themselves pass.
  EXPECT_OK(blob::presign_upload_common(settings(), "k", MAX_PRESIGN_EXPIRES, MAX_OBJECT_BYTES, kNow));
  // One nanosecond is the smallest expiry that counts as positive.
  EXPECT_OK(blob::presign_download_common(settings(), "k", Duration{0, 1}, kNow));
}

TEST(Presign, VerifyRefusesEveryTamperedValueAndExpiredUrls) {
  const BlobSettings s = settings();
  // Must equal the upload signature in the first test: same key, expiry, size and secret.
  const std::string sig = "5cf4460f54bd7cc6a5df35eed9c322826b7278f4fa7f9d5a78879e344dc79d5c";
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = sig;
  // Changes the last digit from c to d, a single bit, so a comparison that stops before the final
  // byte would miss it.
  flipped[63] = 'd';
  struct Case {
    const char* name;
    std::string method;
    std::string key;
    std::int64_t expires;
    std::uint64_t max_bytes;
    std::string sig;
    WallTime now;
    bool valid;
  };
  // One nanosecond before the expiry second. A URL is good while now is before expires and refused
  // from that second on.
  const WallTime last_second = WallTime(std::chrono::seconds(kExpires - 1)) + 999'999'999ns;
  // The refused rows differ from the genuine one in a single input, except the negative expiry,
  // which also sets the clock to 100 seconds before 1970. There -1 still lies ahead, so being past
  // its time is not what refuses it. The 66-digit row begins with the full valid signature, so
  // comparing just the first 32 bytes would accept it.
  const Case cases[] = {
      {"genuine", "PUT", "a b/c.txt", kExpires, 1024, sig, kNow, true},
      {"method in any case", "pUt", "a b/c.txt", kExpires, 1024, sig, kNow, true},
      {"upper-case digits", "PUT", "a b/c.txt", kExpires, 1024, upper, kNow, true},
      {"in the last second", "PUT", "a b/c.txt", kExpires, 1024, sig, last_second, true},
      {"at the expiry second", "PUT", "a b/c.txt", kExpires, 1024, sig, WallTime(std::chrono::seconds(kExpires)), false},
      {"negative expiry", "PUT", "a b/c.txt", -1, 1024, sig, WallTime{} - 100s, false},
      {"other method", "GET", "a b/c.txt", kExpires, 1024, sig, kNow, false},
      {"other key", "PUT", "a b/c.txT", kExpires, 1024, sig, kNow, false},
      {"namespaced key", "PUT", "app:a b/c.txt", kExpires, 1024, sig, kNow, false},
      {"percent-encoded key", "PUT", "a%20b%2Fc%2Etxt", kExpires, 1024, sig, kNow, false},
      {"later expiry", "PUT", "a b/c.txt", kExpires + 1, 1024, sig, kNow, false},
      {"larger size", "PUT", "a b/c.txt", kExpires, 1025, sig, kNow, false},
      {"one digit changed", "PUT", "a b/c.txt", kExpires, 1024, flipped, kNow, false},
      {"63 digits", "PUT", "a b/c.txt", kExpires, 1024, sig.substr(0, 63), kNow, false},
      {"66 digits", "PUT", "a b/c.txt", kExpires, 1024, sig + "00", kNow, false},
      {"not hex", "PUT", "a b/c.txt", kExpires, 1024, sig.substr(0, 63) + "g", kNow, false},
      {"empty", "PUT", "a b/c.txt", kExpires, 1024, "", kNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad signature or a passed expiry is an ordinary false result, not an error; errors are
    // kept for a missing secret or an unsupported method, as the next test shows.
    EXPECT_EQ(blob::verify_presigned_url(s, c.method, c.key, c.expires, c.max_bytes, c.sig, c.now), c.valid);
  }
  BlobSettings other = s;
  other.signing_secret = "s3cret2";
  EXPECT_EQ(blob::verify_presigned_url(other, "PUT", "a b/c.txt", kExpires, 1024, sig, kNow), false);
}

TEST(Presign, VerifyErrors) {
  // POST is not allowed either, but the missing secret is reported first.
  EXPECT_ERROR(blob::verify_presigned_url(settings(std::nullopt), "POST", "k", 1, 0, "", kNow), ErrorKind::Config,
               "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)");
  // The signature of "GET\nk\n1700000000\n0" under the empty key: with that key nothing verifies.
  EXPECT_ERROR(blob::verify_presigned_url(settings(""), "GET", "k", kExpires, 0,
                                          "16ae2c4fa35c2709047243130a57ea56af21c29dbcd8cf12a0f7e8eba363f747", kNow),
               ErrorKind::Config,
               "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)");
  for (const char* method : {"POST", "post", "", "GETX", "g\xc3\xa9t"}) {
    std::string shown = method;
    // The message shows the method with ASCII letters raised and other bytes untouched:
    // "g\xc3\xa9t" becomes "G\xc3\xa9T".
    for (char& c : shown) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // An expiry of 1 is long past and the signature is empty, yet the method error wins over a
    // plain false.
    EXPECT_ERROR(blob::verify_presigned_url(settings(), method, "k", 1, 0, "", kNow), ErrorKind::Invalid,
                 "invalid input: presign method must be GET or PUT, got " + shown);
  }
}

TEST(Presign, UrlRoundTripsThroughVerification) {
  const BlobSettings s = settings();
  auto url = blob::presign_upload_common(s, "x/y", Duration::from_secs(60), 10, kNow);
  ASSERT_OK(url);
  const auto sig_at = url->find("&sig=");
  ASSERT_NE(sig_at, std::string::npos);
  // The signature is the last parameter, so everything after the five characters of "&sig="
  // belongs to it.
  const std::string sig = url->substr(sig_at + 5);
  // Equal to kNow plus 60 seconds, 1699996460; verifying at kNow + 60s therefore hits the expiry
  // second itself and is refused.
  const std::int64_t expires = kExpires - 3600 + 60;
  EXPECT_EQ(blob::verify_presigned_url(s, "PUT", "x/y", expires, 10, sig, kNow), true);
  EXPECT_EQ(blob::verify_presigned_url(s, "PUT", "x/y", expires, 10, sig, kNow + 60s), false);
}

}  // namespace
}  // namespace tovik
