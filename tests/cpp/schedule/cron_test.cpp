/*
 * Checks cron parsing, the forward and backward searches for a matching minute, and the limits of
 * those searches. Tables give an expression with either its error text or the times it must fire
 * at, and times are compared as text, where "none" stands for a search that found nothing. The
 * later tests look at the edges: the current minute, times before 1970, and the last minute of the
 * search window. At the end both searches are compared with a plain scan that calls matches() on
 * one minute after another.
 */
#include "schedule/cron.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/time_text.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::text_of;
using test::utc;

// The fires after `from`, one after another.
std::vector<std::string> fires_after(const CronExpr& e, const std::string& from, int count) {
  // Each result is fed back in as the next start. When a search finds nothing, "none" is added and
  // the loop ends, so a row that expects {"none"} asks for one fire and gets exactly that.
  std::vector<std::string> out;
  std::optional<WallTime> t = utc(from);
  for (int i = 0; i < count && t; ++i) {
    t = e.next_after(*t);
    out.push_back(text_of(t));
  }
  return out;
}

// The message leaves out the "invalid input: " that the error's display text puts in front; the
// loop adds it.
struct BadCase {
  const char* expr;
  const char* message;
};

TEST(CronExpr, RefusesBadTextWithTheFirstFailingFieldsMessage) {
  // Some messages end in nothing because the refused piece is empty: "-5" has no text before its
  // minus, and "1," has none after its comma. "30-10/5" is reported as 30-10, without its step.
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned number can hold, so it is
  // refused as a step. The @ names are matched by exact case, unlike month and weekday names, so
  // "@DAILY" is taken as a single ordinary field.
  const BadCase cases[] = {
      {"@DAILY", "cron expression needs exactly 5 fields, got 1"},
      {"@reboot", "cron expression needs exactly 5 fields, got 1"},
      {"daily", "cron expression needs exactly 5 fields, got 1"},
      {"", "cron expression needs exactly 5 fields, got 0"},
      {"1 2 3 4", "cron expression needs exactly 5 fields, got 4"},
      {"* * * * * *", "cron expression needs exactly 5 fields, got 6"},
      {"-5 * * * *", "invalid cron number: "},
      {"1, * * * *", "invalid cron number: "},
      {"1,,2 * * * *", "invalid cron number: "},
      {"x * * * *", "invalid cron number: x"},
      {"++5 * * * *", "invalid cron number: ++5"},
      {"99999999999999999999 * * * *", "invalid cron number: 99999999999999999999"},
      {"*/0 * * * *", "cron step must be > 0"},
      {"*/ * * * *", "invalid cron step: "},
      {"*/-1 * * * *", "invalid cron step: -1"},
      {"*/+ * * * *", "invalid cron step: +"},
      {"*/18446744073709551616 * * * *", "invalid cron step: 18446744073709551616"},
      {"60 * * * *", "cron value 60 out of range 0..=59"},
      {"0 24 * * *", "cron value 24 out of range 0..=23"},
      {"0 0 0 * *", "cron value 0 out of range 1..=31"},
      {"0 0 32 * *", "cron value 32 out of range 1..=31"},
      {"0 0 * 13 *", "cron value 13 out of range 1..=12"},
      {"0 0 * 0 *", "cron value 0 out of range 1..=12"},
      {"0 0 * * 8", "cron value 8 out of range 0..=7"},
      {"0 0 * * FRI-MON", "cron range start > end: FRI-MON"},
      {"30-10/5 * * * *", "cron range start > end: 30-10"},
      {"0 0 * JANUARY *", "invalid cron number: JANUARY"},
      {"0 0 * * MONDAY", "invalid cron number: MONDAY"},
      // Names belong to their own field only.
      {"0 0 * MON *", "invalid cron number: MON"},
      {"0 0 JAN * *", "invalid cron number: JAN"},
      // The first failing field wins; later ones are not looked at.
      {"0 x 0 13 9", "invalid cron number: x"},
      {"0 0 0 13 *", "cron value 0 out of range 1..=31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_ERROR(CronExpr::parse(c.expr), ErrorKind::Invalid, std::string("invalid input: ") + c.message);
  }
}

TEST(CronExpr, EmptyFieldIsRefusedByTheFieldParser) {
  // Called directly because an expression split at white space has no empty fields: parse("")
  // reports 0 fields and never gets this message.
  EXPECT_ERROR(parse_cron_field("", 0, 59, {}), ErrorKind::Invalid, "invalid input: empty cron field");
}

// The fires are listed in order, all strictly after the start time.
struct FiresCase {
  const char* expr;
  const char* from;
  std::vector<std::string> fires;
};

TEST(CronExpr, FiresAtTheMinutesItsFieldsAllow) {
  const FiresCase cases[] = {
      {"*/15 * * * *", "2024-05-01T10:00", {"2024-05-01T10:15:00", "2024-05-01T10:30:00", "2024-05-01T10:45:00",
                                            "2024-05-01T11:00:00"}},
      {"5/15 * * * *", "2024-05-01T10:00", {"2024-05-01T10:05:00", "2024-05-01T11:05:00"}},
      {"*/100 * * * *", "2024-05-01T10:00", {"2024-05-01T11:00:00", "2024-05-01T12:00:00"}},
      {"1-59/18446744073709551615 * * * *", "2024-05-01T10:00", {"2024-05-01T10:01:00", "2024-05-01T11:01:00"}},
      {"+5 * * * *", "2024-05-01T10:00", {"2024-05-01T10:05:00", "2024-05-01T11:05:00"}},
      {"10-20/5,58 3 * * *", "2024-05-01T00:00", {"2024-05-01T03:10:00", "2024-05-01T03:15:00",
                                                  "2024-05-01T03:20:00", "2024-05-01T03:58:00",
                                                  "2024-05-02T03:10:00"}},
      {"  @daily ", "2024-05-01T10:00", {"2024-05-02T00:00:00", "2024-05-03T00:00:00"}},
      {"@hourly", "2024-05-01T10:00", {"2024-05-01T11:00:00"}},
      {"@weekly", "2024-05-01T10:00", {"2024-05-05T00:00:00", "2024-05-12T00:00:00"}},
      {"@monthly", "2024-05-01T10:00", {"2024-06-01T00:00:00"}},
      {"@yearly", "2024-05-01T10:00", {"2025-01-01T00:00:00"}},
      {"@annually", "2024-05-01T10:00", {"2025-01-01T00:00:00"}},
      {"@midnight", "2024-05-01T10:00", {"2024-05-02T00:00:00"}},
      // Fields may be separated by any Unicode white space (here a tab and U+3000).
      {"0\t12\xE3\x80\x80* * *", "2024-05-01T10:00", {"2024-05-01T12:00:00"}},
      {"0 0 1 jan,Jul *", "2024-05-01T00:00", {"2024-07-01T00:00:00", "2025-01-01T00:00:00"}},
      {"0 0 * * MON-FRI", "2024-05-03T00:00", {"2024-05-06T00:00:00", "2024-05-07T00:00:00"}},  // Fri -> Mon
      // Sunday is 0, 7 and SUN alike.
      {"0 0 * * 7", "2024-05-01T00:00", {"2024-05-05T00:00:00", "2024-05-12T00:00:00"}},
      {"0 0 * * 0", "2024-05-01T00:00", {"2024-05-05T00:00:00", "2024-05-12T00:00:00"}},
      {"0 0 * * sun", "2024-05-01T00:00", {"2024-05-05T00:00:00", "2024-05-12T00:00:00"}},
      {"0 0 * * 5-7", "2024-05-04T00:00", {"2024-05-05T00:00:00", "2024-05-10T00:00:00"}},
      // Both day fields restricted: either one. 2024-04-01 is a Monday.
      {"0 0 1 * MON", "2024-04-01T00:00", {"2024-04-08T00:00:00", "2024-04-15T00:00:00", "2024-04-22T00:00:00",
                                           "2024-04-29T00:00:00", "2024-05-01T00:00:00", "2024-05-06T00:00:00"}},
      // "*/2" counts as restricted although it names a step of every day: odd days or Mondays.
      {"0 0 */2 * MON", "2024-04-01T00:00", {"2024-04-03T00:00:00", "2024-04-05T00:00:00", "2024-04-07T00:00:00",
                                             "2024-04-08T00:00:00", "2024-04-09T00:00:00"}},
      {"0 0 * * MON", "2024-04-01T00:00", {"2024-04-08T00:00:00", "2024-04-15T00:00:00"}},
      {"0 0 1 * *", "2024-04-01T00:00", {"2024-05-01T00:00:00", "2024-06-01T00:00:00"}},
      // Month ends: only months that have the day.
      {"0 0 31 * *", "2024-01-31T00:00", {"2024-03-31T00:00:00", "2024-05-31T00:00:00", "2024-07-31T00:00:00",
                                          "2024-08-31T00:00:00"}},
      {"59 23 30 * *", "2024-01-31T00:00", {"2024-03-30T23:59:00", "2024-04-30T23:59:00"}},
      // Leap days: 2100 is not a leap year, 2000 was.
      {"0 0 29 2 *", "2023-06-01T00:00", {"2024-02-29T00:00:00", "2028-02-29T00:00:00"}},
      {"0 0 29 2 *", "1999-01-01T00:00", {"2000-02-29T00:00:00", "2004-02-29T00:00:00"}},
      {"0 0 29 2 *", "2097-03-01T00:00", {"none"}},
      {"0 0 28 2 *", "2100-02-27T00:00", {"2100-02-28T00:00:00", "2101-02-28T00:00:00"}},
      {"0 0 1 3 *", "2100-02-28T00:00", {"2100-03-01T00:00:00"}},
      {"0 0 30 2 *", "2024-01-01T00:00", {"none"}},
      {"0 0 31 4,6,9,11 *", "2024-01-01T00:00", {"none"}},
      // Before 1970 the minute still starts at the floor, not at zero.
      {"* * * * *", "1969-12-31T23:58:30", {"1969-12-31T23:59:00", "1970-01-01T00:00:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + c.from);
    auto e = CronExpr::parse(c.expr);
    // Fatal, since the next line dereferences the parsed expression.
    ASSERT_OK(e);
    // The number of searches comes from the expected list, so a row says nothing about fires after
    // its last entry.
    EXPECT_EQ(fires_after(*e, c.from, static_cast<int>(c.fires.size())), c.fires);
  }
}

TEST(CronExpr, NextIsStrictlyAfterAndLatestIncludesTheCurrentMinute) {
  auto every = CronExpr::parse("* * * * *");
  ASSERT_OK(every);
  // On an exact match the two directions differ: forward goes on to 10:01, while the backward
  // search below returns 10:00 itself. Feeding a fire back into next_after therefore always moves
  // on.
  EXPECT_EQ(text_of(every->next_after(utc("2024-05-01T10:00:00"))), "2024-05-01T10:01:00");
  EXPECT_EQ(text_of(every->next_after(utc("2024-05-01T10:00:59.999"))), "2024-05-01T10:01:00");
  EXPECT_EQ(text_of(every->latest_at_or_before(utc("2024-05-01T10:00:30"))), "2024-05-01T10:00:00");
  EXPECT_EQ(text_of(every->latest_at_or_before(utc("2024-05-01T10:00:00"))), "2024-05-01T10:00:00");
  // Times before 1970 are negative counts. 23:59:30 is -30 seconds, and dividing toward zero would
  // give 00:00 of the next day, which is later than the time asked about; rounding down gives
  // 23:59.
  EXPECT_EQ(text_of(every->latest_at_or_before(utc("1969-12-31T23:59:30"))), "1969-12-31T23:59:00");
  EXPECT_EQ(text_of(truncate_to_minute(utc("1969-12-31T23:59:30.5"))), "1969-12-31T23:59:00");
  // Seconds and fractions are ignored: a time matches when the minute it lies in does.
  EXPECT_TRUE(every->matches(utc("2024-05-01T10:00:59.999")));
}

// Here too "none" stands for no match within the window.
struct LatestCase {
  const char* expr;
  const char* at;
  const char* latest;
};

TEST(CronExpr, LatestAtOrBeforeLooksBackAcrossMonthAndYearEnds) {
  // One second decides two of the rows. At 23:59:59 on 28 February 2024 the leap day has not
  // begun, so the answer is four years back, and at 12:29:59 the fire of 12:30 is still
  // yesterday's. From 1 May, day 31 skips April and lands in March.
  const LatestCase cases[] = {
      {"0 0 29 2 *", "2024-03-01T00:00", "2024-02-29T00:00:00"},
      {"0 0 29 2 *", "2024-02-29T00:00", "2024-02-29T00:00:00"},
      {"0 0 29 2 *", "2024-02-28T23:59:59", "2020-02-29T00:00:00"},
      {"0 0 31 * *", "2024-05-01T00:00", "2024-03-31T00:00:00"},
      {"30 12 * * *", "2024-01-01T12:29:59", "2023-12-31T12:30:00"},
      {"0 0 * * 1", "2024-03-01T00:00", "2024-02-26T00:00:00"},
      {"0 0 30 2 *", "2024-03-01T00:00", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + c.at);
    auto e = CronExpr::parse(c.expr);
    ASSERT_OK(e);
    EXPECT_EQ(text_of(e->latest_at_or_before(utc(c.at))), c.latest);
  }
}

TEST(CronExpr, SearchesStopAtTheEndOfTheirWindow) {
  // The only 29 February between 2096 and 2104 is none (2100 is not a leap year), so each search below
  // finds its leap day exactly when it lies within 2,108,160 candidate minutes.
  auto leap = CronExpr::parse("0 0 29 2 *");
  ASSERT_OK(leap);
  // 2,108,160 minutes are 1,464 days, just above the 1,461 days from one leap day to the next in
  // ordinary times. The eight-year gap around 2100 is longer than that, so no other leap day can
  // be found by accident.
  const std::chrono::minutes window(kCronSearchMinutes);
  const std::chrono::minutes one(1);

  const WallTime after = utc("2104-02-29T00:00");
  // The first candidate is the minute after the start, so the last one is exactly start + window,
  // and here that is the leap day.
  EXPECT_EQ(text_of(leap->next_after(after - window)), "2104-02-29T00:00:00");
  // One second earlier rounds down to the minute before, which moves the last candidate to 23:59
  // on 28 February.
  EXPECT_EQ(text_of(leap->next_after(after - window - std::chrono::seconds(1))), "none");
  EXPECT_EQ(text_of(leap->next_after(after - window - one)), "none");

  const WallTime before = utc("2096-02-29T00:00");
  // Looking back, the current minute is itself the first candidate, so the reach is window - 1
  // minutes. One minute more, as in the last line of this test, and the leap day is missed.
  EXPECT_EQ(text_of(leap->latest_at_or_before(before + window - one)), "2096-02-29T00:00:00");
  // Rounds down to the same minute as the line above, so the answer is the same.
  EXPECT_EQ(text_of(leap->latest_at_or_before(before + window - std::chrono::seconds(1))), "2096-02-29T00:00:00");
  EXPECT_EQ(text_of(leap->latest_at_or_before(before + window)), "none");
}

TEST(CronExpr, NeverFiringExpressionParsesButFindsNothingEitherWay) {
  // Parsing judges each field alone: 30 is within 1..=31 and 2 within 1..=12. That no February has
  // a 30th only shows in the searches, which must then end by their window.
  auto never = CronExpr::parse("0 0 30 2 *");
  ASSERT_OK(never);
  for (const char* at : {"1970-01-01T00:00", "2024-02-29T23:59", "2199-12-31T00:00"}) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(never->next_after(utc(at)));
    EXPECT_FALSE(never->latest_at_or_before(utc(at)));
    EXPECT_FALSE(never->matches(utc(at)));
  }
}

TEST(CronExpr, SearchesAgreeWithAMinuteByMinuteScan) {
  // Both searches pass over whole days whose date cannot match; a plain scan with matches() must find
  // the same minute, also when the start lies inside a matching day or right at a day's edge.
  const char* exprs[] = {"*/7 13-14 * * *", "59 23 * * SAT", "0 0 1,15 * FRI", "0 12 */10 2 *", "58,59 23 31 12 *"};
  const char* starts[] = {"2024-02-09T13:40:10", "2023-12-31T23:58:00", "2024-03-02T00:00:00", "1969-12-31T23:59:59"};
  for (const char* expr : exprs) {
    auto e = CronExpr::parse(expr);
    ASSERT_OK(e);
    for (const char* start : starts) {
      SCOPED_TRACE(std::string(expr) + " from " + start);
      const WallTime t = utc(start);
      std::optional<WallTime> forward, backward;
      // Starts at 1 because next_after excludes the current minute; the backward scan starts at 0
      // because latest_at_or_before includes it. 800,000 minutes are about 555 days, more than the
      // longest gap of these expressions, which fire at least once a year. A shorter scan could
      // report "none" where the search rightly finds a minute.
      for (int i = 1; i <= 800'000 && !forward; ++i) {
        const WallTime c = *truncate_to_minute(t) + std::chrono::minutes(i);
        if (e->matches(c)) forward = c;
      }
      for (int i = 0; i < 800'000 && !backward; ++i) {
        const WallTime c = *truncate_to_minute(t) - std::chrono::minutes(i);
        if (e->matches(c)) backward = c;
      }
      // Compared as text, so a mismatch prints readable times and two empty results agree as
      // "none".
      EXPECT_EQ(text_of(e->next_after(t)), text_of(forward));
      EXPECT_EQ(text_of(e->latest_at_or_before(t)), text_of(backward));
    }
  }
}

}  // namespace
}  // namespace tovik
