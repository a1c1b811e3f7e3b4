/*
 * Holds an AuthProvider to one set of rules for sessions, API keys and passwords, judged by what
 * its calls return and by what later calls still find. The harness named by the test parameter is
 * made anew in SetUp, and each test asks it for a provider, by namespace where that matters. The
 * helpers token_of, user_of and key_of turn a failed call into a test failure, so the tests can
 * compare plain values. Expiry is tested by moving time on with advance between calls.
 */
#include "support/auth_contract.hpp"

#include <regex>
#include <set>
#include <vector>

#include "support/test_support.hpp"

namespace tovik::test {

// GoogleTest fails a parameterized suite that has no instantiation; this lets a program link the
// contract without supplying a provider.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AuthContract);

void AuthContract::SetUp() { harness_ = GetParam().make(); }

// Providers made in one test share its harness and differ only by `ns`. Throwing ends the test
// here, before a null provider can be used.
std::shared_ptr<AuthProvider> AuthContract::provider(const std::string& ns) {
  auto p = harness_->make(ns);
  if (!p) throw std::runtime_error("harness gave no provider");
  return p;
}

namespace {

using namespace std::chrono_literals;

SessionTimeouts timeouts(Duration idle, Duration absolute) { return SessionTimeouts{idle, absolute}; }
// Takes hours, so hours(1, 2) is an idle timeout of 3600 s under an absolute one of 7200 s.
SessionTimeouts hours(std::uint64_t idle, std::uint64_t absolute) {
  return timeouts(Duration::from_secs(idle * 3600), Duration::from_secs(absolute * 3600));
}

// On failure the test is marked failed but goes on with an empty token, so later checks may fail
// as a consequence.
std::string token_of(AuthProvider& auth, const std::string& user, SessionTimeouts t = hours(1, 2)) {
  auto token = run(auth.create_session(user, t));
  if (!token) {
    ADD_FAILURE() << "create_session failed: " << token.error();
    return {};
  }
  return *token;
}

// The user id a token validates to, or absent; a failed validation fails the test.
std::optional<std::string> user_of(AuthProvider& auth, const std::string& token) {
  // The result has two layers: an outer error means the call itself failed, an inner empty value
  // means that the token names no live session.
  auto info = run(auth.validate_session(token));
  if (!info) {
    // Both layers end in nullopt, so without this a failing provider would pass each test that
    // expects an absent user.
    ADD_FAILURE() << "validate_session failed: " << info.error();
    return std::nullopt;
  }
  if (!*info) return std::nullopt;
  return (*info)->user_id;
}

// The key a presented secret verifies to, or absent; a failed verification fails the test.
std::optional<ApiKeyInfo> key_of(AuthProvider& auth, const std::string& key) {
  auto info = run(auth.verify_api_key(key));
  if (!info) {
    ADD_FAILURE() << "verify_api_key failed: " << info.error();
    return std::nullopt;
  }
  return *info;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The rows fix this order: empty id before the timeouts, positive timeouts before idle <=
// absolute, and that before the maximum. The last step shows in the row with 500'000'000 s idle
// and 400'000'000 s absolute, which breaks both rules and must report the idle one.
TEST_P(AuthContract, SessionChecksComeInOrderAndStoreNothing) {
  auto auth = provider();
  const std::string max_id(255, 'u');
  const Duration zero{};
  const Duration one = Duration::from_secs(1);
  // 3650 days of 86400 s, and itself still accepted. The row one millisecond above it shows that
  // the comparison does not drop fractions of a second.
  const Duration max_abs = Duration::from_secs(315'360'000);
  struct Case {
    const char* name;
    std::string user;
    SessionTimeouts t;
    ErrorKind kind;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty user before bad timeouts", "", timeouts(zero, zero), ErrorKind::Invalid,
       "invalid input: user/owner id must not be empty"},
      {"256-byte user", std::string(256, 'u'), hours(1, 2), ErrorKind::Limit, "limit exceeded: id is 256 bytes; max is 255"},
      {"255-byte user", max_id, hours(1, 2), ErrorKind::Invalid, nullptr},
      {"both zero", "u", timeouts(zero, zero), ErrorKind::Invalid, "invalid input: session timeouts must be positive"},
      {"absolute zero", "u", timeouts(Duration::from_secs(5), zero), ErrorKind::Invalid,
       "invalid input: session timeouts must be positive"},
      {"idle zero", "u", timeouts(zero, one), ErrorKind::Invalid, "invalid input: session timeouts must be positive"},
      {"idle above absolute", "u", timeouts(Duration::from_secs(500'000'000), Duration::from_secs(400'000'000)),
       ErrorKind::Invalid, "invalid input: idle_timeout must be <= absolute_timeout"},
      {"absolute above the maximum", "u", timeouts(Duration::from_secs(400'000'000), Duration::from_secs(400'000'000)),
       ErrorKind::Limit, "limit exceeded: absolute_timeout exceeds the maximum"},
      {"a millisecond above the maximum", "u", timeouts(one, Duration{315'360'000, 1'000'000}), ErrorKind::Limit,
       "limit exceeded: absolute_timeout exceeds the maximum"},
      {"exactly the maximum", "u", timeouts(one, max_abs), ErrorKind::Invalid, nullptr},
      {"equal timeouts", "u", timeouts(one, one), ErrorKind::Invalid, nullptr},
  };
  // Two accepted rows use the id "u", and the count after the loop expects just those; the
  // 255-byte user's session belongs to another id. The one with one-second timeouts counts even if
  // it has expired by then, since expired sessions stay stored until swept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = run(auth->create_session(c.user, c.t));
    if (c.text == nullptr) {
      ASSERT_OK(token);
      EXPECT_EQ(user_of(*auth, *token), c.user);
    } else {
      EXPECT_ERROR(token, c.kind, c.text);
    }
  }
  // Only the accepted calls stored a session.
  EXPECT_EQ(run(auth->revoke_all_sessions("u")), 2u);
  // Unlike create_session, revoke-all does not refuse an empty id; it matches nothing and returns
  // 0.
  EXPECT_EQ(run(auth->revoke_all_sessions("")), 0u);
}

TEST_P(AuthContract, TokensValidateOnlyAsIssued) {
  auto auth = provider();
  const std::string a = token_of(*auth, "alice");
  const std::string b = token_of(*auth, "alice");
  // regex_match must cover the whole string, so this also fixes the length at 64.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(user_of(*auth, a), "alice");
  // Each altered token must come back as absent and not as an error, which user_of would report.
  // The NUL is built with an explicit length, because a string made from "\0" alone would be
  // empty.
  for (const std::string& other : {upper(a), a.substr(1), a + " ", std::string(), std::string("\0", 1) + a}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(user_of(*auth, other), std::nullopt);
  }
}

TEST_P(AuthContract, ValidationSlidesTheIdleDeadlineUpToTheAbsoluteOne) {
  // idle 600 ms, absolute 1500 ms; validations at 400, 800 and 1200 ms keep the session alive past
  // its first idle deadline (600 ms) but not past the absolute one.
  auto auth = provider();
  const std::string token = token_of(*auth, "u", timeouts(Duration::from_millis(600), Duration::from_millis(1500)));
  std::optional<SessionInfo> first;
  std::vector<WallTime> deadlines;
  // Each validation moves the deadline to its own time plus 600 ms, at most 1500 ms: at 400 ms it
  // becomes 1000, at 800 ms 1400, and at 1200 ms 1500 instead of 1800.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    advance(400ms);
    auto info = run(auth->validate_session(token));
    ASSERT_OK(info);
    ASSERT_TRUE(info->has_value()) << "a validated session expired before its slid idle deadline";
    // create_session returns only a token, so the first validation supplies the creation time that
    // later ones are measured against.
    if (!first) first = *info;
    EXPECT_EQ((*info)->user_id, "u");
    EXPECT_EQ((*info)->created_at, first->created_at);
    EXPECT_LE((*info)->expires_at, first->created_at + 1500ms);
    deadlines.push_back((*info)->expires_at);
  }
  EXPECT_LT(deadlines[0], deadlines[1]);
  // The third slide is capped: now + 600 ms lies past the absolute deadline.
  EXPECT_EQ(deadlines[2], first->created_at + 1500ms);
  // Now at 1600 ms, only 400 ms after the last validation. The idle timeout alone would still
  // allow the session, so the absolute deadline must be what ends it.
  advance(400ms);
  EXPECT_EQ(user_of(*auth, token), std::nullopt) << "no validation extends a session past its absolute deadline";
}

TEST_P(AuthContract, UnvalidatedSessionExpiresAndStaysUntilSwept) {
  auto auth = provider();
  const std::string idle = token_of(*auth, "idle", timeouts(Duration::from_millis(300), Duration::from_secs(3600)));
  const std::string live = token_of(*auth, "live", hours(1, 2));
  advance(400ms);
  // This failed validation must not delete the session, or the revoke-all below would count 0.
  EXPECT_EQ(user_of(*auth, idle), std::nullopt);
  EXPECT_EQ(user_of(*auth, live), "live");
  // Expired but still stored: revoke-all finds and counts it.
  EXPECT_EQ(run(auth->revoke_all_sessions("idle")), 1u);

  // A fresh session is needed, as revoke-all has already removed the one for "idle". It expires in
  // the same way, but is swept before the count, so the answer changes from 1 to 0.
  const std::string swept = token_of(*auth, "swept", timeouts(Duration::from_millis(300), Duration::from_secs(3600)));
  advance(400ms);
  ASSERT_OK(run(descriptor(auth)->sweep()));
  EXPECT_EQ(run(auth->revoke_all_sessions("swept")), 0u) << "the sweep removes expired sessions";
  EXPECT_EQ(user_of(*auth, live), "live") << "the sweep keeps live sessions";
}

TEST_P(AuthContract, RevokeOneAndRevokeAll) {
  auto auth = provider();
  const std::string a1 = token_of(*auth, "alice");
  const std::string a2 = token_of(*auth, "alice");
  const std::string a3 = token_of(*auth, "alice");
  const std::string b1 = token_of(*auth, "bob");
  EXPECT_OK(run(auth->revoke_session(a1)));
  // Revoking an unknown token succeeds; a token in another case names no session.
  EXPECT_OK(run(auth->revoke_session(a1)));
  EXPECT_OK(run(auth->revoke_session(upper(a2))));
  EXPECT_EQ(user_of(*auth, a1), std::nullopt);
  EXPECT_EQ(user_of(*auth, a2), "alice");
  // Counts a2 and a3 only: a1 is already gone, and revoking a2 in upper case removed nothing.
  EXPECT_EQ(run(auth->revoke_all_sessions("alice")), 2u);
  EXPECT_EQ(run(auth->revoke_all_sessions("alice")), 0u);
  EXPECT_EQ(run(auth->revoke_all_sessions("nobody")), 0u);
  EXPECT_EQ(user_of(*auth, a3), std::nullopt);
  EXPECT_EQ(user_of(*auth, b1), "bob");
}

TEST_P(AuthContract, NamespacesNeverSeeEachOther) {
  auto shop = provider("shop");
  auto blog = provider("blog");
  const std::string token = token_of(*shop, "alice");
  auto key = run(shop->create_api_key("alice", "ci"));
  ASSERT_OK(key);

  EXPECT_EQ(user_of(*blog, token), std::nullopt);
  // Revoking an unknown token succeeds as well, so this result alone proves little; the check that
  // shop still accepts the token shows that nothing was removed.
  EXPECT_OK(run(blog->revoke_session(token)));
  EXPECT_EQ(run(blog->revoke_all_sessions("alice")), 0u);
  EXPECT_EQ(key_of(*blog, key->secret), std::optional<ApiKeyInfo>());
  EXPECT_EQ(run(blog->revoke_api_key(key->id)), false);

  // Nothing the other namespace did reached these.
  EXPECT_EQ(user_of(*shop, token), "alice");
  EXPECT_EQ(key_of(*shop, key->secret), std::optional<ApiKeyInfo>(ApiKeyInfo{key->id, "alice", "ci"}));
}

TEST_P(AuthContract, ConcurrentValidationsOfOneToken) {
  auto auth = provider();
  const std::string token = token_of(*auth, "u", hours(1, 2));
  std::vector<Running<Result<std::optional<SessionInfo>>>> running;
  // All 16 validations are started before the first result is read, so they can overlap on the
  // same stored session.
  for (int i = 0; i < 16; ++i) running.push_back(start(auth->validate_session(token)));
  std::optional<WallTime> created;
  for (auto& r : running) {
    auto info = r.result.get();
    ASSERT_OK(info);
    ASSERT_TRUE(info->has_value());
    if (!created) created = (*info)->created_at;
    EXPECT_EQ((*info)->created_at, *created);
    // With an idle timeout of 3600 s, no overlapping update may leave a deadline much less than an
    // hour after creation; one second of slack is allowed.
    EXPECT_GT((*info)->expires_at, *created + 3599s);
  }
}

// The owner is checked before the label, as the row that breaks both rules shows. Only the owner
// must be non-empty, and the 255-byte limit applies to each of them separately.
TEST_P(AuthContract, ApiKeyChecksComeInOrder) {
  auto auth = provider();
  struct Case {
    const char* name;
    std::string owner;
    std::string label;
    ErrorKind kind;
    const char* text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty owner before long label", "", std::string(300, 'l'), ErrorKind::Invalid,
       "invalid input: user/owner id must not be empty"},
      {"256-byte owner", std::string(256, 'o'), "", ErrorKind::Limit, "limit exceeded: id is 256 bytes; max is 255"},
      {"256-byte label", "o", std::string(256, 'l'), ErrorKind::Limit, "limit exceeded: label is 256 bytes; max is 255"},
      {"255-byte owner and label", std::string(255, 'o'), std::string(255, 'l'), ErrorKind::Invalid, nullptr},
      {"empty label", "o", "", ErrorKind::Invalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = run(auth->create_api_key(c.owner, c.label));
    if (c.text == nullptr) {
      ASSERT_OK(key);
      EXPECT_EQ(key->label, c.label);
      // Verifying the secret must give back the id, owner and label that were stored at creation.
      EXPECT_EQ(key_of(*auth, key->secret),
                std::optional<ApiKeyInfo>(ApiKeyInfo{key->id, c.owner, c.label}));
    } else {
      EXPECT_ERROR(key, c.kind, c.text);
    }
  }
}

TEST_P(AuthContract, ApiKeysVerifyExactlyAsMintedUntilRevoked) {
  auto auth = provider();
  const auto before = std::chrono::system_clock::now();
  auto a = run(auth->create_api_key("owner", "deploy"));
  // The same owner and label again: neither has to be unique, and each call mints a separate key.
  auto b = run(auth->create_api_key("owner", "deploy"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(std::regex_match(a->secret, std::regex("tk_[0-9a-f]{64}"))) << a->secret;
  // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->secret, b->secret);
  // Database and process clocks may differ a little; the creation time is "now" either way.
  EXPECT_LT(std::chrono::abs(a->created_at - before), std::chrono::seconds(60));

  const std::optional<ApiKeyInfo> info_a = ApiKeyInfo{a->id, "owner", "deploy"};
  EXPECT_EQ(key_of(*auth, a->secret), info_a);
  // substr(3) strips the "tk_" prefix, so the bare hex digits must not verify, and neither must
  // the key's public id.
  for (const std::string& other : {upper(a->secret), a->secret.substr(3), a->id, std::string(), a->secret + "\n"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(key_of(*auth, other), std::optional<ApiKeyInfo>());
  }
  EXPECT_EQ(run(auth->revoke_api_key(a->secret)), false) << "keys are revoked by id, not by secret";
  EXPECT_EQ(key_of(*auth, a->secret), info_a);
  EXPECT_EQ(run(auth->revoke_api_key(a->id)), true);
  // A second revoke reports false, whereas revoke_session succeeds for a token that is already
  // gone.
  EXPECT_EQ(run(auth->revoke_api_key(a->id)), false);
  EXPECT_EQ(key_of(*auth, a->secret), std::optional<ApiKeyInfo>());
  // The other key has the same owner and label and still verifies, so revoking went by id alone.
  EXPECT_EQ(key_of(*auth, b->secret), std::optional<ApiKeyInfo>(ApiKeyInfo{b->id, "owner", "deploy"}));
}

TEST_P(AuthContract, PasswordsRoundTripThroughTheProvider) {
  auto auth = provider();
  auto phc = run(auth->hash_password("correct horse"));
  ASSERT_OK(phc);
  EXPECT_EQ(run(auth->verify_password("correct horse", *phc)), true);
  EXPECT_EQ(run(auth->verify_password("correct horsE", *phc)), false);
  // A hash the provider has just made must not ask for replacement, or a caller acting on
  // needs_rehash would rehash at every login.
  EXPECT_FALSE(auth->needs_rehash(*phc));
  // Both arguments are unusable here, and the password must be the one reported. An empty stored
  // string, in the next check, is an error and not a mere mismatch.
  EXPECT_ERROR(run(auth->verify_password("", std::string(2000, 'x'))), ErrorKind::Invalid,
               "invalid input: password must not be empty");
  EXPECT_ERROR(run(auth->verify_password("pw", "")), ErrorKind::Invalid,
               "invalid input: malformed password hash: password hash string missing field");
}

// A stored string that verify_password refuses for its costs can never let its user in again, so the
// caller must be told to replace it.
TEST_P(AuthContract, StringsAboveTheCostCapsNeedRehashing) {
  auto auth = provider();
  // Shared by all rows, so they differ only in their cost parameters.
  const std::string tail = "$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM";
  // Each row raises one cost and leaves the others low: memory of 1048577 KiB, one above 1 GiB,
  // then 65 passes, then 65 lanes. Each cap is thus tested by itself.
  for (const char* params : {"m=1048577,t=2,p=1", "m=19456,t=65,p=1", "m=19456,t=2,p=65"}) {
    SCOPED_TRACE(params);
    const std::string stored = std::string("$argon2id$v=19$") + params + tail;
    const auto verified = run(auth->verify_password("pw", stored));
    // The refusal must be an error and not a false result, and it must stop the row here, because
    // error() is read next.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), ErrorKind::Invalid) << verified.error();
    EXPECT_TRUE(auth->needs_rehash(stored));
  }
}

}  // namespace
}  // namespace tovik::test
