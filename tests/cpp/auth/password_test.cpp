/*
 * Drives hash_password and verify_password from end to end: fresh hashes, stored strings with
 * other settings, size limits, cost caps and error texts. The tests separate two kinds of answer:
 * a well-formed hash that does not match gives false, while unusable input gives an error whose
 * kind and text are compared.
 */
#include "auth/password.hpp"

#include <chrono>

#include "auth/phc.hpp"
#include "auth/vectors.hpp"
#include "support/test_support.hpp"

namespace tovik::auth {
namespace {

namespace v = test::vectors;
using test::run;

TEST(Password, FreshHashesVerifyAndDiffer) {
  auto first = run(hash_password("hunter2"));
  auto second = run(hash_password("hunter2"));
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_NE(*first, *second) << "every hash draws a new salt";
  for (const std::string& phc : {*first, *second}) {
    SCOPED_TRACE(phc);
    // 31 characters of prefix, 22 for the 16-byte salt, a "$" and 43 for the 32-byte output make
    // 97. Base64 without padding gives those lengths.
    EXPECT_EQ(phc.size(), 97u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(phc.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
    EXPECT_EQ(run(verify_password("hunter2", phc)), true);
    EXPECT_EQ(run(verify_password("hunter3", phc)), false);
    EXPECT_FALSE(needs_rehash(phc));
  }
}

TEST(Password, StringsOfOtherSettingsVerify) {
  struct Case {
    const char* name;
    const char* password;
    const char* phc;
    bool matches;
  };
  // The costs come from the stored string, not from the current baseline, so old hashes keep
  // working. A string without an output is no error: it has nothing to match and gives false.
  const Case cases[] = {
      {"argon2i", "hunter2", v::kArgon2i, true},
      {"argon2i, wrong password", "hunter", v::kArgon2i, false},
      {"argon2d, 64-byte output", "correct horse", v::kArgon2d, true},
      {"version 16", "hunter2", v::kVersion16, true},
      {"higher costs and four lanes", "hunter2", v::kHighCosts, true},
      {"m absent means 19456", "hunter2", v::kNoMemoryCost, true},
      {"version absent means 19", "hunter2", v::kNoVersion, true},
      {"associated data", "hunter2", v::kWithData, true},
      {"associated data left out", "hunter2", v::kWithoutItsData, false},
      {"10-byte output", "hunter2", v::kOutput10, true},
      {"64-byte output", "hunter2", v::kOutput64, true},
      {"no output", "hunter2", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(verify_password(c.password, c.phc)), c.matches);
  }
}

TEST(Password, ChecksComeInOrder) {
  const std::string max_password(4096, 'p');
  struct Case {
    const char* name;
    // A callable delays the call until the loop, where the trace names the case.
    std::function<Result<bool>()> call;
    ErrorKind kind;
    const char* text;
  };
  // Each row breaks a later rule too where it can, so the error shows which check came first. The
  // empty password beats the 2000-byte hash, and the 4097-byte password beats the malformed "x".
  // The 1025-byte hash is refused for its size before its content is parsed.
  const Case cases[] = {
      {"empty password before an oversized hash", [] { return run(verify_password("", std::string(2000, 'x'))); },
       ErrorKind::Invalid, "invalid input: password must not be empty"},
      {"4097-byte password", [] { return run(verify_password(std::string(4097, 'p'), "x")); }, ErrorKind::Limit,
       "limit exceeded: password is 4097 bytes; max is 4096"},
      {"1025-byte hash", [] { return run(verify_password("pw", std::string(1025, '$'))); }, ErrorKind::Limit,
       "limit exceeded: password hash exceeds the maximum size"},
      // 1024 bytes pass the size check and reach the parser.
      {"1024-byte hash", [] { return run(verify_password("pw", "$" + std::string(1023, 'a'))); }, ErrorKind::Invalid,
       "invalid input: malformed password hash: invalid parameter name"},
      {"empty hash", [] { return run(verify_password("pw", "")); }, ErrorKind::Invalid,
       "invalid input: malformed password hash: password hash string missing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(c.call(), c.kind, c.text);
  }
  EXPECT_ERROR(run(hash_password("")), ErrorKind::Invalid, "invalid input: password must not be empty");
  EXPECT_ERROR(run(hash_password(std::string(4097, 'p'))), ErrorKind::Limit,
               "limit exceeded: password is 4097 bytes; max is 4096");
  // Exactly 4096 bytes is still allowed, for hashing as well as for verifying.
  auto longest = run(hash_password(max_password));
  ASSERT_OK(longest);
  EXPECT_EQ(run(verify_password(max_password, *longest)), true);
}

TEST(Password, DictatedCostsAboveTheCapsAreRefusedAtOnce) {
  // Without the caps the first would ask libargon2 for 4 TiB and the second would run for minutes.
  const std::string tail = "$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM";
  struct Case {
    std::string phc;
    const char* text;
  };
  // Each row exceeds one cap and keeps the other costs low, so the message must name that one. The
  // last uses m=8192 because Argon2 needs 8 KiB per lane: 1000 lanes need 8000, and with less
  // memory another rule could answer first.
  const Case cases[] = {
      {"$argon2id$v=19$m=4294967295,t=1,p=1" + tail,
       "invalid input: malformed password hash: memory cost m=4294967295 KiB is above the accepted maximum of 1048576 KiB"},
      {"$argon2id$v=19$m=8,t=100000000,p=1" + tail,
       "invalid input: malformed password hash: time cost t=100000000 is above the accepted maximum of 64"},
      {"$argon2id$v=19$m=8192,t=1,p=1000" + tail,
       "invalid input: malformed password hash: parallelism p=1000 is above the accepted maximum of 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phc);
    EXPECT_ERROR(run(verify_password("pw", c.phc)), ErrorKind::Invalid, c.text);
  }
}

TEST(Password, ErrorsNeverShowThePassword) {
  const std::string password = "s3cret-Passw0rd";
  // Three ways to fail in the parser: a bad character, which the message quotes; the password
  // itself stored where a hash belongs, so quoting the input would reveal it; and an empty string.
  for (const std::string& stored : {std::string("$argon2id$v=19$m=1 9"), std::string("$") + password, std::string()}) {
    auto r = run(verify_password(password, stored));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().find(password), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tovik::auth
