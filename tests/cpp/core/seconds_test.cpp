#include "util/seconds.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

struct SecsCase {
  double secs;
  std::uint64_t want_secs;
  std::uint32_t want_nanos;
};

TEST(DurationFromSecs, ConvertsWithNearestNanosecond) {
  constexpr SecsCase kCases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1e-10, 0, 0},
      {0x1p-32, 0, 0},                  // below the 2^-31 floor
      {0x1p-31, 0, 0},                  // 0.4656... ns rounds to 0
      {1.6e-9, 0, 2},                   // nearest, not truncated
      {1.5e-9, 0, 1},                   // the double is a little below 1.5 ns
      {2.5e-9, 0, 3},                   // the double is a little above 2.5 ns
      {0.5, 0, 500'000'000},
      {1.5, 1, 500'000'000},
      {0.9999999999, 1, 0},             // rounds up into the next second
      {0.9999999994, 0, 999'999'999},
      {3.000000001, 3, 1},
      {1234.25, 1234, 250'000'000},
      {0x1p52 - 0.5, 4503599627370495, 500'000'000},
      {0x1p52, 4503599627370496, 0},
      {1e19, 10'000'000'000'000'000'000u, 0},
      {0x1p64 - 4096.0, std::numeric_limits<std::uint64_t>::max() - 4095, 0},  // largest double below 2^64
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secs);
    const auto d = duration_from_secs(c.secs, "ttl_seconds");
    ASSERT_OK(d);
    EXPECT_EQ(d->secs, c.want_secs);
    EXPECT_EQ(d->nanos, c.want_nanos);
  }
}

TEST(DurationFromSecs, TiesRoundToEven) {
  // k/1024 s is (k * 976562.5) ns exactly: a true tie for odd k.
  constexpr SecsCase kCases[] = {
      {1.0 / 1024, 0, 976'562},         // .5 after an even number: down
      {3.0 / 1024, 0, 2'929'688},       // .5 after an odd number: up
      {5.0 + 1.0 / 1024, 5, 976'562},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secs);
    const auto d = duration_from_secs(c.secs, "x");
    ASSERT_OK(d);
    EXPECT_EQ(d->secs, c.want_secs);
    EXPECT_EQ(d->nanos, c.want_nanos);
  }
}

TEST(DurationFromSecs, RefusesNegativeNanInfinityAndTooLarge) {
  const double kBad[] = {-1.0, -1e-300, std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), 0x1p64, 18446744073709551616.0, 1e300};
  for (double x : kBad) {
    SCOPED_TRACE(x);
    EXPECT_ERROR(duration_from_secs(x, "ttl_seconds"), ErrorKind::Invalid,
                 "invalid input: ttl_seconds must be a non-negative number of seconds");
  }
}

// The one conversion serves callers with their own bound and refusal: the bound is inclusive, a
// bound beyond what a Duration holds is cut to it, and the refusal has the caller's kind and form.
TEST(DurationFromSeconds, EachCallerKeepsItsBoundAndRefusal) {
  const SecondsRule kTenSecondsLimit{10.0, ErrorKind::Limit, true};
  const SecondsRule kUnbounded{1e300, ErrorKind::Invalid, false};
  struct Case {
    double secs;
    const SecondsRule* rule;
    std::optional<Duration> want;
    const char* refusal;
  };
  const Case kCases[] = {
      {10.0, &kTenSecondsLimit, Duration{10, 0}, nullptr},
      {2.5e-9, &kTenSecondsLimit, Duration{0, 3}, nullptr},
      {std::nextafter(10.0, 11.0), &kTenSecondsLimit, std::nullopt,
       "limit exceeded: wait must be a non-negative number of seconds, got 10.000000000000002"},
      {-1.0, &kTenSecondsLimit, std::nullopt, "limit exceeded: wait must be a non-negative number of seconds, got -1"},
      {0x1p64 - 4096.0, &kUnbounded, Duration{std::numeric_limits<std::uint64_t>::max() - 4095, 0}, nullptr},
      {0x1p64, &kUnbounded, std::nullopt, "invalid input: wait must be a non-negative number of seconds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secs);
    const auto d = duration_from_seconds(c.secs, "wait", *c.rule);
    if (c.want) {
      ASSERT_OK(d);
      EXPECT_EQ(d->secs, c.want->secs);
      EXPECT_EQ(d->nanos, c.want->nanos);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), c.rule->kind);
      EXPECT_EQ(d.error().to_string(), c.refusal);
    }
  }
}

TEST(EpochMs, SecondsPlusFractionTimesThousand) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    WallTime t;
    double want;
  };
  const Case kCases[] = {
      {WallTime{}, 0.0},
      {WallTime{} + seconds(1) + nanoseconds(500'000'000), 1500.0},
      {WallTime{} + nanoseconds(1), (0.0 + 1.0 / 1e9) * 1000.0},
      {WallTime{} + seconds(1'700'000'000) + nanoseconds(123'456'789), (1.7e9 + 0.123456789) * 1000.0},
      {WallTime{} - nanoseconds(1), 0.0},
      {WallTime{} - seconds(86'400 * 365), 0.0},
      {WallTime::min(), 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(epoch_ms(c.t), c.want);
  }
}

}  // namespace
}  // namespace tovik
