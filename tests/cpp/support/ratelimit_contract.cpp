/*
 * Checks the behaviour a rate limiter must show whichever implementation is behind it. The fixture
 * builds a harness from the test parameter, limiter() asks that harness for a provider in a
 * namespace, and the tests run its awaitable checks to completion with run(). decided() then
 * unwraps the result so that the tests can compare plain decisions. Limits are mostly set per
 * hour, so the time a test takes to run cannot refill a token or end a window between two calls.
 */
#include "support/ratelimit_contract.hpp"

#include "support/test_support.hpp"

namespace tovik::test {

// Googletest reports a parameterized suite with no instantiation as a failure; this lets a test
// binary link the suite without supplying a harness.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RateLimitContract);

// Runs before each test, so a harness is never carried over from one test to the next.
void RateLimitContract::SetUp() { harness_ = GetParam().make(); }

// Throws on a null limiter instead of returning it, which ends the test body at once and lets the
// callers dereference the result unchecked.
std::shared_ptr<RateLimitProvider> RateLimitContract::limiter(const std::string& ns, bool fail_open) {
  auto l = harness_->make(ns, fail_open);
  if (!l) throw std::runtime_error("harness gave no limiter");
  return l;
}

namespace {

constexpr RateLimitAlgo kBoth[] = {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow};

// With max 3 a token bucket gains one token per 3600 / 3 = 1200 seconds, far longer than a test
// runs, so the expected counts stay exact.
Limit per_hour(std::uint32_t max, RateLimitAlgo algo = RateLimitAlgo::TokenBucket) {
  return Limit{Duration::from_secs(3600), max, algo};
}

// Uses ADD_FAILURE because the fatal assertions cannot appear in a function that returns a value.
// After an error the caller goes on with a default Decision, so later expectations may fail as a
// consequence of the first.
Decision decided(const Result<Decision>& r) {
  if (!r) {
    ADD_FAILURE() << "check failed: " << r.error();
    return {};
  }
  return *r;
}

// The expected order is bucket, key, max, then per. Entries with several faults pin it down: the
// first has an empty bucket, an empty key and a zero max, yet must report the bucket.
TEST_P(RateLimitContract, ArgumentsAreCheckedInOrderBeforeAnyState) {
  auto rl = limiter("app");
  const std::string b128(128, 'b');
  const std::string k512(512, 'k');
  // Four bytes in two characters: lengths are bytes.
  const std::string two_chars = "\xc3\xa9\xc3\xa9";
  const Duration hour = Duration::from_secs(3600);
  struct Case {
    const char* name;
    std::string bucket;
    std::string key;
    Limit limit;
    ErrorKind kind;
    std::string text;
  };
  // The multi-byte case is 125 + 4 = 129 bytes in only 127 characters, so a limiter counting
  // characters would let it through. The longest accepted period is 100 * 365 * 86,400 =
  // 3,153,600,000 seconds; the table goes one second past it.
  const Case cases[] = {
      {"empty bucket and key", "", "", Limit{hour, 0}, ErrorKind::Invalid,
       "invalid input: ratelimit bucket must not be empty"},
      {"bucket of 129 bytes", std::string(129, 'b'), "", Limit{}, ErrorKind::Limit,
       "limit exceeded: bucket is 129 bytes; max is 128"},
      {"bucket counted in bytes", std::string(125, 'b') + two_chars, "k", Limit{hour, 1}, ErrorKind::Limit,
       "limit exceeded: bucket is 129 bytes; max is 128"},
      {"empty key", "b", "", Limit{}, ErrorKind::Invalid, "invalid input: ratelimit key must not be empty"},
      {"bad key before zero max", "b", std::string(513, 'k'), Limit{hour, 0}, ErrorKind::Limit,
       "limit exceeded: key is 513 bytes; max is 512"},
      {"zero max before zero per", "b", "k", Limit{Duration{}, 0}, ErrorKind::Invalid,
       "invalid input: Limit.max must be > 0"},
      {"zero per", "b", "k", Limit{Duration{}, 1}, ErrorKind::Invalid, "invalid input: Limit.per must be > 0"},
      {"half a second", "b", "k", Limit{Duration{0, 500'000'000}, 1}, ErrorKind::Invalid,
       "invalid input: Limit.per must be at least 1 second (the limiter has seconds precision)"},
      {"one nanosecond", "b", "k", Limit{Duration{0, 1}, 1}, ErrorKind::Invalid,
       "invalid input: Limit.per must be at least 1 second (the limiter has seconds precision)"},
      {"a second over a hundred years", "b", "k", Limit{Duration{3'153'600'001, 0}, 1}, ErrorKind::Limit,
       "limit exceeded: Limit.per exceeds the maximum"},
      {"far over", "b", "k", Limit{Duration{~0ull, 999'999'999}, 1}, ErrorKind::Limit,
       "limit exceeded: Limit.per exceeds the maximum"},
  };
  for (const auto& c : cases) {
    // Bad arguments must stay errors under each override: failing open covers a broken store, not
    // a wrong call, so Allow must not turn them into an allowed decision.
    for (auto choice : {FailOpenOverride::Inherit, FailOpenOverride::Allow, FailOpenOverride::Deny}) {
      SCOPED_TRACE(std::string(c.name) + " / override " + std::to_string(static_cast<int>(choice)));
      EXPECT_ERROR(run(rl->check_with_fail_open(c.bucket, c.key, c.limit, choice)), c.kind, c.text);
    }
  }
  // The edges are accepted, and the refused calls above left no state behind.
  for (const auto& [bucket, key, lim] : {std::tuple{b128, k512, Limit{hour, 2}},
                                         std::tuple{std::string("b"), std::string("k"), Limit{Duration{1, 500'000'000}, 2}},
                                         std::tuple{std::string("b2"), std::string("k"), Limit{Duration{3'153'600'000, 0}, 2}},
                                         std::tuple{std::string(124, 'b') + two_chars, std::string("k"), Limit{hour, 2}}}) {
    // A first check against max 2 leaves 1. The pair b / k also appears in refused cases above, so
    // a lower count here would mean that a refused call had consumed something. The last bucket is
    // 124 + 4 = 128 bytes, exactly the maximum.
    EXPECT_EQ(decided(run(rl->check(bucket, key, lim))).remaining, 1u) << bucket.size() << " " << lim.per.secs;
  }
}

TEST_P(RateLimitContract, ConsumesUntilRefusedWithEitherAlgorithm) {
  auto rl = limiter("app");
  for (auto algo : kBoth) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    // Naming the bucket after the algorithm gives each pass of the loop a pair of its own.
    const std::string bucket(rate_limit_algo_name(algo));
    // Expects 2, 1, 0 for the three permitted calls. The counter is unsigned, so the loop must
    // leave through the break at 0 before the decrement wraps around.
    for (std::uint32_t want = 2;; --want) {
      Decision d = decided(run(rl->check(bucket, "user", per_hour(3, algo))));
      EXPECT_TRUE(d.allowed);
      EXPECT_EQ(d.limit, 3u);
      EXPECT_EQ(d.remaining, want);
      EXPECT_EQ(d.retry_after, std::nullopt);
      EXPECT_GT(d.reset_after, Duration{});
      EXPECT_LE(d.reset_after, Duration::from_secs(3600));
      if (want == 0) break;
    }
    // The fourth call in the same hour is the first one over the limit.
    Decision refused = decided(run(rl->check(bucket, "user", per_hour(3, algo))));
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.limit, 3u);
    EXPECT_EQ(refused.remaining, 0u);
    ASSERT_TRUE(refused.retry_after.has_value());
    EXPECT_GT(*refused.retry_after, Duration{});
    // For the sliding window, the wait until a retry and the wait until a full reset must be the
    // same duration.
    if (algo == RateLimitAlgo::SlidingWindow) {
      EXPECT_EQ(refused.retry_after, refused.reset_after);
    } else {
      // A third of the hour to the next token; nearly the whole hour to a full bucket.
      EXPECT_NEAR(refused.retry_after->as_secs_f64(), 1200.0, 1.0);
      // The tolerances absorb the time that passes between the first call and the refusal.
      EXPECT_NEAR(refused.reset_after.as_secs_f64(), 3600.0, 3.0);
    }
  }
}

TEST_P(RateLimitContract, PairsNamespacesAndAlgorithmsKeepApart) {
  auto app = limiter("app");
  auto other = limiter("other");
  auto bare = limiter("");
  // With max 1 a single check uses up a pair, so any state shared with another pair or namespace
  // would show up as a refusal below.
  const Limit one = per_hour(1);
  // Fatal, because the refusals and admissions that follow mean nothing unless this call took the
  // only token.
  ASSERT_TRUE(decided(run(app->check("login", "alice", one))).allowed);
  EXPECT_FALSE(decided(run(app->check("login", "alice", one))).allowed);
  EXPECT_TRUE(decided(run(app->check("login", "bob", one))).allowed) << "another key";
  EXPECT_TRUE(decided(run(app->check("signup", "alice", one))).allowed) << "another bucket";
  EXPECT_TRUE(decided(run(other->check("login", "alice", one))).allowed) << "another namespace";
  EXPECT_TRUE(decided(run(bare->check("login", "alice", one))).allowed) << "no namespace";
  // The sliding window has its own counts on the same pair, and its step does not refill the bucket.
  EXPECT_TRUE(decided(run(app->check("login", "alice", per_hour(1, RateLimitAlgo::SlidingWindow)))).allowed);
  EXPECT_FALSE(decided(run(app->check("login", "alice", per_hour(1, RateLimitAlgo::SlidingWindow)))).allowed);
  EXPECT_FALSE(decided(run(app->check("login", "alice", one))).allowed);
}

TEST_P(RateLimitContract, OverridesChangeNothingWhileTheStoreWorks) {
  for (bool fail_open : {true, false}) {
    auto rl = limiter("app", fail_open);
    for (auto choice : {FailOpenOverride::Inherit, FailOpenOverride::Allow, FailOpenOverride::Deny}) {
      SCOPED_TRACE(std::to_string(fail_open) + " / " + std::to_string(static_cast<int>(choice)));
      // Both limiters use the namespace "app", so the key carries the fail_open flag and the
      // override; each of the six combinations then starts with an unused limit.
      const std::string key = "k" + std::to_string(fail_open) + std::to_string(static_cast<int>(choice));
      Decision first = decided(run(rl->check_with_fail_open("b", key, per_hour(1), choice)));
      EXPECT_EQ(first.remaining, 0u);
      EXPECT_TRUE(first.allowed);
      // The limit of one is spent by now, and even Allow must not let this call pass.
      Decision second = decided(run(rl->check_with_fail_open("b", key, per_hour(1), choice)));
      EXPECT_FALSE(second.allowed) << "a refusal is no failure";
    }
  }
}

}  // namespace
}  // namespace tovik::test
