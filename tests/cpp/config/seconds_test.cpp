/*
 * Checks the conversion of config seconds, held as doubles, into whole seconds plus nanoseconds,
 * and the decimal text that its refusals quote. The two parts meet in the range test: a refused
 * value is printed without an exponent, so exact messages depend on the number formatting tested
 * at the end. No state is shared between the tests.
 */
#include "config/seconds.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/number_text.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

struct SecondsCase {
  double seconds;
  Duration expected;
};

TEST(SecondsToDuration, RoundsToTheNearestNanosecondTiesToEven) {
  // Rounding must carry: 0.9999999999 s is 999,999,999.9 ns, which becomes {1, 0} and not a
  // nanosecond part of 1,000,000,000.
  const SecondsCase cases[] = {
      {0.0, Duration{}},
      {-0.0, Duration{}},
      {0.25, Duration{0, 250'000'000}},
      {1e-10, Duration{}},                 // below half a nanosecond
      {4.9e-10, Duration{}},
      {5.1e-10, Duration{0, 1}},
      {std::numeric_limits<double>::denorm_min(), Duration{}},
      {1.5e-9, Duration{0, 1}},            // the double is 1.49999999999999999 ns: the exact value decides
      {2.5e-9, Duration{0, 3}},            // ... and this one 2.50000000000000005 ns
      {0.1, Duration{0, 100'000'000}},     // 0.1000000000000000055...
      {0.999999999, Duration{0, 999'999'999}},
      {0.9999999999, Duration{1, 0}},      // rounds up into the next second
      {30.0, Duration{30, 0}},
      {86400.25, Duration{86400, 250'000'000}},
      {1.0 / 3.0, Duration{0, 333'333'333}},
      {3155760000.0, Duration{3'155'760'000, 0}},  // the largest accepted value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto d = seconds_to_duration("k", c.seconds);
    ASSERT_OK(d);
    EXPECT_EQ(*d, c.expected);
  }
}

TEST(SecondsToDuration, ExactTiesGoToTheEvenCount) {
  // 2^-10 s is exactly 976,562.5 ns and 3 * 2^-10 s exactly 2,929,687.5 ns.
  EXPECT_EQ(*seconds_to_duration("k", std::ldexp(1.0, -10)), (Duration{0, 976'562}));
  EXPECT_EQ(*seconds_to_duration("k", std::ldexp(3.0, -10)), (Duration{0, 2'929'688}));
  // Whole seconds keep the tie exact, since a double holds 7 + 2^-10 without error: the fraction
  // is again 976,562.5 ns and falls to the even 976,562.
  EXPECT_EQ(*seconds_to_duration("k", 7.0 + std::ldexp(1.0, -10)), (Duration{7, 976'562}));
}

TEST(SecondsToDuration, RefusesValuesOutOfRange) {
  // The upper bound is tested before rounding: near 3,155,760,000 doubles lie about 4.8e-7 apart,
  // so the last value is distinct from the limit and is refused although it exceeds it by only a
  // microsecond.
  const struct {
    double seconds;
    const char* display;
  } cases[] = {
      {-1.0, "configuration error: x.y must be a non-negative number of seconds, got -1"},
      {std::nan(""), "configuration error: x.y must be a non-negative number of seconds, got NaN"},
      {-std::numeric_limits<double>::infinity(),
       "configuration error: x.y must be a non-negative number of seconds, got -inf"},
      {18446744073709551616.0,
       "configuration error: x.y must be a non-negative number of seconds, got 18446744073709552000"},
      {3155760000.000001,
       "configuration error: x.y must be a non-negative number of seconds, got 3155760000.000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_ERROR(seconds_to_duration("x.y", c.seconds), ErrorKind::Config, c.display);
  }
  // Rounded first, -1e-300 would become zero and pass, so the sign has to be judged on the double
  // itself; -0.0 is still accepted.
  EXPECT_ERROR(seconds_to_duration("x.y", -1e-300), ErrorKind::Config,
               "configuration error: x.y must be a non-negative number of seconds, got -0." + std::string(299, '0') +
                   "1");
}

TEST(ShortestDecimal, ShortestDigitsWithoutExponent) {
  // 9007199254740993 is 2^53 + 1, which no double holds; the literal itself becomes ...992 before
  // the function sees it.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},         {-0.0, "-0"},       {1.0, "1"},           {-1.0, "-1"},
      {-0.5, "-0.5"},     {0.1, "0.1"},       {1e-10, "0.0000000001"}, {123.456, "123.456"},
      {1e20, "100000000000000000000"},        {1e30, "1000000000000000000000000000000"},
      {1.5e300 / 1e300, "1.5"},               {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_decimal(c.value), c.text);
  }
  // A whole number gains ".0" here, where shortest_decimal prints 1.0 as "1"; NaN and infinity get
  // no suffix.
  EXPECT_EQ(float_with_point(4.0), "4.0");
  EXPECT_EQ(float_with_point(1.5), "1.5");
  EXPECT_EQ(float_with_point(std::nan("")), "NaN");
  EXPECT_EQ(float_with_point(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace tovik
