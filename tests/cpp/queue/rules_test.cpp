/*
 * Pins the queue's pure rules with exact numbers: the retry delay and its jitter, the fate of a
 * failed delivery, the reading of stored counts and the cap on a wait. For a delay, the base
 * doubles with each attempt up to the cap, is scaled by the seed's jitter factor and is cut to
 * whole milliseconds. The seed can be taken from an id, so the same id and attempt give the same
 * delay, and the tests need no clock or randomness.
 */
#include "queue/backoff.hpp"
#include "queue/names.hpp"
#include "queue/rules.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik::queue {
namespace {

TEST(Backoff, JitterOfSeedZero) {
  // u = 1442695040888963407 >> 11 = 704440937934064.
  EXPECT_DOUBLE_EQ(backoff_jitter(0), 0.75 + 0.5 * 704440937934064.0 / 9007199254740992.0);
  struct Case {
    std::uint32_t attempt;
    std::uint64_t ms;
  };
  // The factor is about 0.78910 here, so 1000 ms becomes 789, 2000 becomes 1578 and the capped
  // 300000 becomes 236731.
  const Case cases[] = {{1, 789}, {2, 1578}, {10, 236'731}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(kRetryBackoff.delay(c.attempt, 0), Duration::from_millis(c.ms));
  }
}

TEST(Backoff, SeedIsTheIdsFirstEightBytesLittleEndian) {
  const auto id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(id);
  EXPECT_EQ(backoff_seed(*id), 0x7766554433221100ULL);
  EXPECT_DOUBLE_EQ(backoff_jitter(backoff_seed(*id)), 1.0222180701966073);
  struct Case {
    std::uint32_t attempt;
    std::uint64_t ms;
  };
  // 4000 * 1.02221807 is 4088.87, and 4088 is expected: the fraction of a millisecond is cut off,
  // not rounded.
  const Case cases[] = {{1, 1022}, {3, 4088}, {10, 306'665}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(kRetryBackoff.delay(c.attempt, backoff_seed(*id)), Duration::from_millis(c.ms));
  }
}

TEST(Backoff, ExponentialThenCappedWithoutOverflow) {
  // Before jitter: 1, 2, 4 ... 256 s, then 300 s from attempt 10 on, whatever the attempt.
  const double jitter = backoff_jitter(42);
  const std::uint64_t before_jitter[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000};
  for (std::uint32_t attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto expected = static_cast<std::uint64_t>(static_cast<double>(before_jitter[attempt - 1]) * jitter);
    EXPECT_EQ(kRetryBackoff.delay(attempt, 42), Duration::from_millis(expected));
  }
  // Doubling this many times would leave 64 bits, and a shift by 64 or more is undefined in C++,
  // so the cap must take over first.
  for (std::uint32_t attempt : {11u, 63u, 64u, 65u, 1000u, 0xffffffffu}) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(kRetryBackoff.delay(attempt, 42), kRetryBackoff.delay(10, 42));
  }
  // Never above the cap times the largest jitter factor.
  for (std::uint64_t seed = 0; seed < 2000; seed += 7) EXPECT_LT(kRetryBackoff.delay(50, seed), Duration::from_secs(375));
}

TEST(Backoff, PolicyEdges) {
  EXPECT_EQ((Backoff{Duration{}, Duration::from_secs(300)}.delay(5, 1)), Duration{}) << "zero base: no delay";
  EXPECT_EQ((Backoff{Duration::from_secs(1), Duration{}}.delay(5, 1)), Duration{}) << "zero cap: no delay";
  // 999,999 ns is 0 whole ms before any doubling; quadrupled first, it would have come to 3 ms.
  EXPECT_EQ((Backoff{Duration::from_nanos(999'999), Duration::from_secs(300)}.delay(3, 1)), Duration{})
      << "sub-millisecond parts are dropped";
  // Whatever the policy, 12 hours before jitter at most.
  const Backoff huge{Duration::from_secs(100'000), Duration::from_secs(1'000'000)};
  const auto expected = static_cast<std::uint64_t>(43'200'000.0 * backoff_jitter(9));
  EXPECT_EQ(huge.delay(3, 9), Duration::from_millis(expected));
  // The seconds alone overflow once turned into milliseconds, so the 12-hour ceiling of the
  // previous check must come out again.
  EXPECT_EQ((Backoff{Duration{~std::uint64_t{0}, 0}, Duration{~std::uint64_t{0}, 0}}.delay(70, 9)),
            Duration::from_millis(expected))
      << "saturating at every step";
}

TEST(FailedDelivery, RetryRehomeOrDead) {
  struct Case {
    std::uint32_t attempts, max_attempts;
    bool dlq;
    FailedDelivery expected;
  };
  // The failed delivery itself counts: 2 earlier attempts plus this one reach 3, while 1 plus this
  // one leaves a try. At 0xffffffff a plain + 1 would wrap to 0 and look like a fresh start.
  const Case cases[] = {
      {0, 3, false, FailedDelivery::Retry},  {1, 3, false, FailedDelivery::Retry},
      {2, 3, false, FailedDelivery::Rehome}, {2, 3, true, FailedDelivery::Dead},
      {0, 1, false, FailedDelivery::Rehome}, {0, 1, true, FailedDelivery::Dead},
      {7, 3, false, FailedDelivery::Rehome},  // already past: never retried
      {0xffffffffu, 1000, false, FailedDelivery::Rehome},
      {0, 0, false, FailedDelivery::Rehome},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attempts << "/" << c.max_attempts << (c.dlq ? " dlq" : ""));
    EXPECT_EQ(after_failed_delivery(c.attempts, c.max_attempts, c.dlq), c.expected);
  }
}

TEST(StoredCounts, NegativeReadsAsZeroAndDeliveryNumberSaturates) {
  EXPECT_EQ(stored_count(-5), 0u);
  EXPECT_EQ(stored_count(7), 7u);
  EXPECT_EQ(delivery_number(0), 1u);
  EXPECT_EQ(delivery_number(0xffffffffu), 0xffffffffu);
}

TEST(Wait, ShortenedToTwentySeconds) {
  EXPECT_EQ(shorten_wait(Duration::from_secs(3600)), Duration::from_secs(20));
  EXPECT_EQ(shorten_wait(Duration{20, 1}), Duration::from_secs(20));
  EXPECT_EQ(shorten_wait(Duration::from_secs(3)), Duration::from_secs(3));
  EXPECT_EQ(shorten_wait(Duration{}), Duration{});
}

}  // namespace
}  // namespace tovik::queue
