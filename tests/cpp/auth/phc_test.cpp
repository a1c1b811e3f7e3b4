/*
 * Checks the text side of password hashes: unpadded Base64, the PHC parser, the reading of Argon2
 * settings, and the decision whether a string needs a new hash. Most tests are tables of strings
 * with the exact fault expected. plan_verification has three outcomes that the tests keep apart: a
 * fault, an empty plan for a string with nothing to compare, and a plan that can be computed. No
 * password is hashed here.
 */
#include "auth/phc.hpp"

#include <gtest/gtest.h>

#include "auth/b64.hpp"
#include "auth/vectors.hpp"

namespace tovik::auth {
namespace {

namespace v = test::vectors;

// Builds an argon2id string whose parts are valid unless replaced, so a case can break one part:
// with("m=15,p=2") differs from a good string in its parameters only.
std::string with(const std::string& params, const std::string& salt = v::kSalt, const std::string& output = v::kOutput) {
  return "$argon2id$v=19$" + params + "$" + salt + "$" + output;
}

TEST(B64, RoundTripsEveryTailLength) {
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  // Prefixes of 0 to 10 bytes cover all three remainders modulo 3, the cases where the last Base64
  // group differs.
  const std::string data("\x00\xff\x10 binary\xfe", 10);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string enc = b64_encode(data.substr(0, n));
    EXPECT_EQ(enc.find('='), std::string::npos);
    const auto dec = b64_decode(enc);
    EXPECT_FALSE(dec.fault);
    EXPECT_EQ(dec.bytes, data.substr(0, n));
  }
  EXPECT_EQ(b64_encode("somesaltsomesalt"), "c29tZXNhbHRzb21lc2FsdA");
}

TEST(B64, RefusesWhatNoCanonicalEncodingWrites) {
  struct Case {
    const char* text;
    std::optional<B64Fault> fault;
  };
  // One byte fills two characters and leaves 4 spare bits: in "QQ" they are 0000, in "QR" 0001, so
  // both would decode to "A" and only the first is accepted. Lengths of 1 and 5 leave a single
  // character over, whose 6 bits cannot hold a byte.
  const Case cases[] = {
      {"QQ", std::nullopt},  {"QR", B64Fault::Encoding},  // leftover bits must be zero
      {"QUI", std::nullopt}, {"QUJ", B64Fault::Encoding}, {"Q", B64Fault::Length},
      {"QUJDR", B64Fault::Length}, {"QQ==", B64Fault::Encoding},  // no padding
      {"Q-Q", B64Fault::Encoding}, {"Q_Q", B64Fault::Encoding},  // not the URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(b64_decode(c.text).fault, c.fault);
  }
}

TEST(Phc, ParsesEveryFieldOfAVector) {
  const auto phc = parse_phc(v::kWithData);
  ASSERT_TRUE(phc) << phc.error();
  EXPECT_EQ(phc->id, "argon2id");
  EXPECT_EQ(phc->version, 19u);
  ASSERT_EQ(phc->params.size(), 4u);
  // Parameters keep the order of the text: m, t and p come first, so the fourth is data.
  EXPECT_EQ(phc->params[3].name, "data");
  // The parser leaves parameter values and the salt as text but decodes the output.
  // read_argon2_settings turns this value into "context".
  EXPECT_EQ(phc->params[3].value, "Y29udGV4dA");
  EXPECT_EQ(phc->salt, "YWRzYWx0YWRzYWx0YWRzYQ");
  EXPECT_EQ(phc->output->size(), 32u);
  const auto settings = read_argon2_settings(*phc);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->memory_kib, 64u);
  EXPECT_EQ(settings->associated_data, "context");
}

TEST(Phc, MalformedStringsNameTheirFault) {
  struct Case {
    std::string text;
    const char* fault;
  };
  // Nine different names, so that the limit on their number is reached without a duplicate.
  const std::string nine = "a=1,b=1,c=1,d=1,e=1,f=1,g=1,h=1,i=1";
  // Faults are compared as whole texts, so any rewording breaks a row. The lengths sit just
  // outside the limits: a value or salt of 65 characters, and 12 Base64 characters that hold 9
  // bytes of output where 10 are needed. 88 characters hold 66 bytes where 64 are allowed. A bad
  // character is quoted whole, even when it takes two bytes.
  const Case cases[] = {
      {"", "password hash string missing field"},
      {"$", "password hash string missing field"},
      {"argon2id$v=19$m=8$x", "password hash string missing field"},
      {"$argon2id$v=19$m=19456,t=2,p=1$", "password hash string missing field"},
      {with("m=19456,t=2,p=1") + "$", "password hash string contains trailing characters"},
      {with("m=19456,t=2,p=1") + "$more", "password hash string contains trailing characters"},
      {"$Argon2id$m=19456$" + std::string(v::kSalt) + "$" + v::kOutput, "invalid parameter name"},
      {"$" + std::string(33, 'a') + "$" + v::kSalt + "$" + v::kOutput, "invalid parameter name"},
      {with("m=19456,T=2"), "invalid parameter name"},
      {with("m=1,m=2"), "duplicate parameter"},
      {with(nine), "maximum number of parameters reached"},
      {with("m=19456,t"), "invalid parameter value: value format is invalid"},
      {with("m=1 9"), "invalid parameter value: contains invalid character: ' '"},
      {with("m=\xCE\xA9"), "invalid parameter value: contains invalid character: '\xCE\xA9'"},
      {with("m=" + std::string(65, '1')), "invalid parameter value: value to long"},
      {"$argon2id$v=x$m=8$" + std::string(v::kSalt) + "$" + v::kOutput, "invalid parameter value: value format is invalid"},
      {with("m=19456", "abc"), "salt invalid: value to short"},
      {with("m=19456", std::string(65, 'a')), "salt invalid: value to long"},
      {with("m=19456", "ab*cd"), "salt invalid: contains invalid character: '*'"},
      {with("m=19456", v::kSalt, "!!!!!!!!!!!!!!"), "invalid Base64 encoding"},
      {with("m=19456", v::kSalt, "QUJDR"), "invalid Base64 length"},
      {with("m=19456", v::kSalt, "QUJDREVGR0hJ"), "output size too short, expected at least 10 bytes"},
      {with("m=19456", v::kSalt, std::string(88, 'A')), "output size too long, expected at most 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = plan_verification(c.text);
    // Reading error() is valid only on a failure, so an accepted string must stop the test here.
    ASSERT_FALSE(plan) << "accepted";
    EXPECT_EQ(plan.error(), c.fault);
  }
}

TEST(Phc, ArgonReadingComesBeforeTheIdentifierAndTheVersion) {
  struct Case {
    std::string text;
    const char* fault;
  };
  const std::string tail = std::string("$") + v::kSalt + "$" + v::kOutput;
  // Rows with two faults show the order. "pbkdf2-sha256" is refused for its parameter i before its
  // name, and "argon2x" with v=18 for its name before its version. Among the values, 4294967296 is
  // one more than 32 bits hold, and m=15 with p=2 is below the 8 KiB per lane that Argon2 needs,
  // 16 in all. The salt "QUJD" is long enough as text but decodes to only 3 bytes.
  const Case cases[] = {
      {"$pbkdf2-sha256$i=29000" + tail, "invalid parameter name"},
      {"$scrypt$m=19456,t=2,p=1" + tail, "unsupported algorithm"},
      {"$md5" + tail, "unsupported algorithm"},
      {"$argon2id$v=18$m=19456" + tail, "invalid algorithm version"},
      {"$argon2x$v=18$m=19456" + tail, "unsupported algorithm"},
      {with("m=abc"), "invalid parameter value: value format is invalid"},
      {with("m=019456"), "invalid parameter value: value format is invalid"},
      {with("m=4294967296"), "invalid parameter value: value format is invalid"},
      {with("t=0"), "invalid parameter value: value to short"},
      {with("p=0"), "invalid parameter value: value to short"},
      {with("m=15,p=2"), "invalid parameter value: value to short"},
      {with("keyid=AAAAAAAAAAAA"), "invalid parameter value: value to long"},
      {with("data=" + std::string(44, 'A')), "invalid parameter value: value to long"},
      {with("data=A"), "invalid Base64 length"},
      {with("m=19456", "QUJD"), "salt invalid: value to short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plan = plan_verification(c.text);
    ASSERT_FALSE(plan) << "accepted";
    EXPECT_EQ(plan.error(), c.fault);
  }
}

TEST(Phc, CostsAboveTheCapsAreRefusedBeforeComputing) {
  struct Case {
    std::string params;
    const char* fault;  // nullptr: accepted
  };
  // The caps are inclusive: the first row sits on all three at once and is accepted, and 1048577,
  // t=65 and p=65 are each one too many.
  const Case cases[] = {
      {"m=1048576,t=64,p=64", nullptr},
      {"m=1048577,t=2,p=1", "memory cost m=1048577 KiB is above the accepted maximum of 1048576 KiB"},
      {"m=4294967295,t=2,p=1", "memory cost m=4294967295 KiB is above the accepted maximum of 1048576 KiB"},
      {"m=19456,t=65,p=1", "time cost t=65 is above the accepted maximum of 64"},
      {"m=19456,t=4294967295,p=1", "time cost t=4294967295 is above the accepted maximum of 64"},
      {"m=19456,t=2,p=65", "parallelism p=65 is above the accepted maximum of 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto plan = plan_verification(with(c.params));
    if (c.fault == nullptr) {
      ASSERT_TRUE(plan) << plan.error();
      // The outer check shows that the string was read, this one that it has a salt and an output
      // to compute against.
      EXPECT_TRUE(plan->has_value());
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.fault);
    }
  }
}

TEST(Phc, StringsWithoutSaltOrOutputMatchNothing) {
  // Without both salt and output there is nothing to compare, and that is decided before the
  // settings are read: "m=abc" passes here, though the same parameter in a full string is a fault.
  for (const std::string text : {"$argon2id", "$argon2id$v=19$m=19456,t=2,p=1", "$argon2id$v=19$m=abc",
                                 "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA"}) {
    SCOPED_TRACE(text);
    const auto plan = plan_verification(text);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_FALSE(plan->has_value());
  }
}

TEST(Phc, NeedsRehashAgainstTheBaseline) {
  struct Case {
    std::string text;
    bool needs;
  };
  // The baseline m=19456, t=2, p=1 is a floor, not an exact match: higher costs pass, while
  // m=19455 or t=1 asks for a new hash. Version 16 alone is no reason for one, nor is a missing
  // salt and output, as the row with m=65536 shows. Other variants, unknown parameters and strings
  // that cannot be read are.
  const Case cases[] = {
      {format_baseline_phc("0123456789abcdef", std::string(32, 'x')), false},
      {v::kVersion16, false},
      {v::kHighCosts, false},
      {v::kNoMemoryCost, false},
      {v::kNoVersion, false},
      {"$argon2id$v=19$m=65536,t=3,p=4", false},
      {with("m=1048576,t=64,p=64"), false},  // the most a stored hash may cost
      // Above the caps verify_password refuses the string, so only a new hash makes it usable again.
      {with("m=1048577,t=2,p=1"), true},
      {with("m=19456,t=65,p=1"), true},
      {with("m=19456,t=2,p=65"), true},
      {with("m=2000000,t=100,p=100"), true},
      {v::kArgon2i, true},
      {v::kArgon2d, true},
      {with("m=19455,t=2,p=1"), true},
      {with("m=19456,t=1,p=1"), true},
      {with("m=19456,t=2,p=1,x=1"), true},
      {with("m=7,t=2,p=1"), true},
      {with("m=19456,t=2,p=1", v::kSalt, "QUJDREVGR0hJ"), true},
      {"", true},
      {"not a hash", true},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + std::string(v::kSalt) + "$" + v::kOutput + "$", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needs_rehash(c.text), c.needs);
  }
}

TEST(Phc, BaselineStringLayout) {
  // Salt and output get different fill bytes and lengths, so swapping them in the string would
  // show below.
  const std::string s = format_baseline_phc(std::string(16, '\x01'), std::string(32, '\x02'));
  EXPECT_EQ(s.size(), 97u);
  EXPECT_EQ(s.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  const auto phc = parse_phc(s);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->output, std::string(32, '\x02'));
  // The parsed salt is still Base64 text, unlike the output, and has to be decoded before the
  // comparison.
  EXPECT_EQ(b64_decode(*phc->salt).bytes, std::string(16, '\x01'));
}

}  // namespace
}  // namespace tovik::auth
