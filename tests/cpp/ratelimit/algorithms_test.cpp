/*
 * Checks the rate limiter's arithmetic without a real clock or a store. Each step takes the stored
 * state, or nullopt for none, plus a time, and returns a decision together with the state to
 * store; feeding that state into the next step gives the chained tests. Three conversions from
 * double are checked on their own: they must clamp before they cast, since casting an out-of-range
 * double to an integer is undefined in C++. The tables therefore mix everyday values with NaN,
 * infinities and range ends.
 */
#include "ratelimit/algorithms.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tovik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The ceiling for a time too long to represent; waits saturate here rather than wrap to something
// short.
constexpr Duration kMaxDuration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};

Limit limit(std::uint32_t max, Duration per, RateLimitAlgo algo = RateLimitAlgo::TokenBucket) {
  return Limit{per, max, algo};
}
Duration secs(std::uint64_t s) { return Duration::from_secs(s); }

TEST(RateLimitConversions, SecondsToDuration) {
  struct Case {
    double in;
    Duration want;
  };
  // 2^-32 s is 0.23 ns and rounds to nothing. 2^64 is the first double whose seconds do not fit in
  // 64 bits, so from there on the result is the ceiling, while 2^63 still converts exactly.
  const Case cases[] = {
      {0.0, {}},
      {-0.0, {}},
      {-1.0, {}},
      {kNaN, {}},
      {0x1p-32, {}},                      // below 2^-31 s
      {0x1p-30, {0, 1}},                  // 0.93 ns rounds up
      {1.0 / 1024, {0, 976'562}},         // 976,562.5 ns: the tie goes to the even nanosecond
      {3.0 / 1024, {0, 2'929'688}},       // 2,929,687.5 ns: up to the even one
      {1.0 - 0x1p-53, {1, 0}},            // rounds to 1e9 ns and carries into the second
      {60.000000000000007, {60, 0}},
      {1.5, {1, 500'000'000}},
      {3'153'600'000.0, {3'153'600'000, 0}},
      {0x1p63, {0x8000000000000000ull, 0}},
      {0x1p64, kMaxDuration},
      {1e300, kMaxDuration},
      {kInf, kMaxDuration},
      {-kInf, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ratelimit::secs_to_duration(c.in), c.want);
  }
}

TEST(RateLimitConversions, Remaining) {
  struct Case {
    double in;
    std::uint32_t want;
  };
  // Fractions are dropped, not rounded up: 0.999 of a unit is not a unit a caller can spend.
  const Case cases[] = {
      {-1.0, 0},        {-0.5, 0},       {kNaN, 0},           {-kInf, 0},
      {0.999, 0},       {2.9, 2},        {4294967295.5, 4294967295u},
      {5e9, 4294967295u}, {kInf, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ratelimit::to_remaining(c.in), c.want);
  }
}

TEST(RateLimitConversions, WindowIndex) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double in;
    std::int64_t want;
  };
  // Rounding goes down, not toward zero: -0.5 is in window -1, or else window 0 would be twice as
  // long as the others. 9,223,372,036,854,774,784 is the largest double below 2^63, the last one
  // that fits.
  const Case cases[] = {
      {kNaN, 0},
      {-0.5, -1},
      {10.99, 10},
      {9'223'372'036'854'774'784.0, 9'223'372'036'854'774'784},
      {0x1p63, kMax},
      {1e300, kMax},
      {kInf, kMax},
      {-0x1p63, kMin},
      {-1e300, kMin},
      {-kInf, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ratelimit::window_index(c.in), c.want);
  }
}

TEST(TokenBucketStep, OneUnitPerMinute) {
  const Limit l = limit(1, secs(60));
  auto first = token_bucket_step(std::nullopt, 0.0, l);
  // The one token is spent, and at one per 60 s the bucket is full again in 60 s, the fourth
  // value.
  EXPECT_EQ(first.decision, (Decision{true, 1, 0, secs(60), std::nullopt}));
  EXPECT_EQ(first.tokens, 0.0);

  auto second = token_bucket_step(first.tokens, 0.0, l);
  EXPECT_EQ(second.decision, (Decision{false, 1, 0, secs(60), secs(60)}));

  auto half = token_bucket_step(second.tokens, 30.0, l);
  // 30 s refill half a token, so the missing half takes another 30 s. The refused check still
  // returns the 0.5 to store; losing it would starve a caller that polls faster than the refill.
  EXPECT_EQ(half.decision, (Decision{false, 1, 0, secs(30), secs(30)}));
  EXPECT_EQ(half.tokens, 0.5);

  auto again = token_bucket_step(half.tokens, 30.0, l);
  EXPECT_TRUE(again.decision.allowed);
  EXPECT_EQ(again.decision.retry_after, std::nullopt);
}

TEST(TokenBucketStep, Vectors) {
  struct Case {
    const char* name;
    std::optional<double> tokens;
    double elapsed;
    std::uint32_t max;
    Duration per;
    Decision want;
    double want_tokens;
  };
  // Ten per 60 s is one token per 6 s: with 0.5 in the bucket, 9.5 are missing until it is full
  // (57 s) and 0.5 until the next unit (3 s).
  const Case cases[] = {
      {"fresh bucket of ten", std::nullopt, 0.0, 10, secs(60), {true, 10, 9, secs(6), std::nullopt}, 9.0},
      {"half a token, no time", 0.5, 0.0, 10, secs(60), {false, 10, 0, secs(57), secs(3)}, 0.5},
      {"negative elapsed is none", 0.5, -100.0, 10, secs(60), {false, 10, 0, secs(57), secs(3)}, 0.5},
      {"refill never above max", 3.0, 1e6, 10, secs(60), {true, 10, 9, secs(6), std::nullopt}, 9.0},
      {"one and a half second period", std::nullopt, 0.0, 3, Duration{1, 500'000'000},
       {true, 3, 2, Duration{0, 500'000'000}, std::nullopt}, 2.0},
      // Stored values no step writes (another writer, a damaged row) still give clean decisions.
      {"NaN tokens count as a full bucket", kNaN, 0.0, 5, secs(60), {true, 5, 4, secs(12), std::nullopt}, 4.0},
      {"NaN elapsed is no time", 0.0, kNaN, 5, secs(60), {false, 5, 0, secs(60), secs(12)}, 0.0},
      {"infinite elapsed refills", 0.0, kInf, 5, secs(60), {true, 5, 4, secs(12), std::nullopt}, 4.0},
      {"infinite tokens are capped", kInf, 0.0, 5, secs(60), {true, 5, 4, secs(12), std::nullopt}, 4.0},
      {"minus infinity saturates the waits", -kInf, 0.0, 5, secs(60), {false, 5, 0, kMaxDuration, kMaxDuration},
       -kInf},
      {"huge negative tokens", -1e300, 1.0, 5, secs(60), {false, 5, 0, kMaxDuration, kMaxDuration}, -1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = token_bucket_step(c.tokens, c.elapsed, limit(c.max, c.per));
    EXPECT_EQ(step.decision, c.want);
    // Exact equality also shows that no NaN is handed back for storing, as NaN equals nothing.
    EXPECT_EQ(step.tokens, c.want_tokens);
  }
}

TEST(SlidingWindowStep, RollOverWeighsThePreviousWindow) {
  const Limit l = limit(2, secs(10), RateLimitAlgo::SlidingWindow);
  auto first = sliding_window_step(std::nullopt, l, 105.0);
  // 105 lies in the window from 100 to 110, so 5 s of it are left; windows start at multiples of
  // the period, not at the first check.
  EXPECT_EQ(first.decision, (Decision{true, 2, 1, secs(5), std::nullopt}));
  EXPECT_EQ(first.window, (WindowState{100.0, 1, 0}));

  auto second = sliding_window_step(first.window, l, 106.0);
  EXPECT_EQ(second.decision, (Decision{true, 2, 0, secs(4), std::nullopt}));
  EXPECT_EQ(second.window, (WindowState{100.0, 2, 0}));

  auto third = sliding_window_step(second.window, l, 107.0);
  // A refusal adds nothing to the count, and both waits run to the end of the window at 110.
  EXPECT_EQ(third.decision, (Decision{false, 2, 0, secs(3), secs(3)}));
  EXPECT_EQ(third.window, second.window);

  // 112: prev 2 weighs 0.8, so 1.6 < 2 admits; 2 - 2.6 is raised to 0.
  auto rolled = sliding_window_step(third.window, l, 112.0);
  EXPECT_EQ(rolled.decision, (Decision{true, 2, 0, secs(8), std::nullopt}));
  EXPECT_EQ(rolled.window, (WindowState{110.0, 1, 2}));
}

TEST(SlidingWindowStep, Vectors) {
  struct Case {
    const char* name;
    std::optional<WindowState> stored;
    std::uint32_t max;
    std::uint64_t per;
    double now;
    Decision want;
    WindowState want_window;
  };
  // Window numbers decide the restarts: 90 is window 9 and 120 is window 12, while 115 is window
  // 11. For the changed period, 125 is 5 s into the window from 120, so the previous 1 weighs
  // 55/60: 5 - (0.917 + 1) is 3.08, reported as 3. For the huge now, the window index stops at the
  // int64 maximum, so that window's end is long past and the wait is 0.
  const Case cases[] = {
      // cur 0 + prev 4 * 0.5 == max: equality refuses, and the roll-over is still stored.
      {"weighted equal to max refuses", WindowState{100.0, 4, 9}, 2, 10, 115.0, {false, 2, 0, secs(5), secs(5)},
       {110.0, 0, 4}},
      {"two windows old restarts", WindowState{90.0, 7, 7}, 2, 10, 115.0, {true, 2, 1, secs(5), std::nullopt},
       {110.0, 1, 0}},
      {"a window ahead restarts", WindowState{120.0, 7, 7}, 2, 10, 115.0, {true, 2, 1, secs(5), std::nullopt},
       {110.0, 1, 0}},
      // The stored start 100 is window 1 of 60 s windows, and 125 is window 2: one roll-over.
      {"a changed per reinterprets the start", WindowState{100.0, 1, 0}, 5, 60, 125.0,
       {true, 5, 3, secs(55), std::nullopt}, {120.0, 1, 1}},
      {"60 s windows start on whole minutes", std::nullopt, 1, 60, 1'700'000'013.0,
       {true, 1, 0, secs(27), std::nullopt}, {1'699'999'980.0, 1, 0}},
      {"NaN now is window 0", std::nullopt, 1, 10, kNaN, {true, 1, 0, secs(10), std::nullopt}, {0.0, 1, 0}},
      {"saturated counts refuse", WindowState{100.0, std::numeric_limits<std::int64_t>::max(), 0}, 3, 10, 101.0,
       {false, 3, 0, secs(9), secs(9)}, {100.0, std::numeric_limits<std::int64_t>::max(), 0}},
      {"huge now", WindowState{0.0, 1, 1}, 3, 10, 1e300, {true, 3, 2, Duration{}, std::nullopt},
       {9'223'372'036'854'775'807.0 * 10.0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto step = sliding_window_step(c.stored, limit(c.max, secs(c.per), RateLimitAlgo::SlidingWindow), c.now);
    EXPECT_EQ(step.decision, c.want);
    EXPECT_EQ(step.window, c.want_window);
  }
}

}  // namespace
}  // namespace tovik
