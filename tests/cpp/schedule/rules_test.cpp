/*
 * Tests the rules for defining cron and one-shot schedules, the clamp on list limits and the plan
 * made when a schedule comes due. The tables pair inputs with a fixed `now`, so no result depends
 * on the real clock. Rows that break several rules at once prove the order of the checks, because
 * only the first broken rule may be reported. Instants are written with utc and compared as text
 * through text_of.
 */
#include "schedule/rules.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "schedule/time_text.hpp"
#include "support/test_support.hpp"

namespace tovik::schedule {
namespace {

using test::text_of;
using test::utc;

// One call of check_cron_definition and its outcome. `kind` is compared only when `text` is set,
// so Invalid in an accepted row means nothing.
struct CronDefinitionCase {
  std::string name;
  std::string expr;
  std::string queue;
  std::size_t payload;
  std::optional<std::uint32_t> max_attempts;
  ErrorKind kind;
  std::string text;  // empty: accepted
};

TEST(ScheduleRules, CronDefinitionChecksRunInOrder) {
  // One byte over the queue limit. The rows that use it and still expect a cron error show that
  // the expression is judged before the queue's length.
  const std::string q257(257, 'q');
  const CronDefinitionCase cases[] = {
      {std::string(256, 'n'), "* * * * *", "jobs", 0, std::nullopt, ErrorKind::Invalid, ""},
      {"", "bad", "", 300'000, 0, ErrorKind::Invalid, "invalid input: schedule name must not be empty"},
      {std::string(257, 'n'), "bad", "", 0, 0, ErrorKind::Limit, "limit exceeded: schedule name is 257 bytes; max is 256"},
      {"n", "bad", "", 300'000, 0, ErrorKind::Invalid, "invalid input: target queue must not be empty"},
      {"n", "* * * * *", "jobs:x", 0, 0, ErrorKind::Invalid,
       "invalid input: target queue may only contain [A-Za-z0-9_.-]"},
      {"n", "* * * * *", "caf\xC3\xA9", 0, 0, ErrorKind::Invalid,
       "invalid input: target queue may only contain [A-Za-z0-9_.-]"},
      {"n", "* * * * *", "jobs.dlq", 0, 0, ErrorKind::Invalid,
       "invalid input: target queue must not end in '.dlq' (reserved)"},
      {"n", "* * * * *", "jobs.DLQ", 0, 5, ErrorKind::Invalid, ""},
      {"n", "bad", "jobs", 262'145, 0, ErrorKind::Limit, "limit exceeded: payload is 262145 bytes; max is 262144"},
      {"n", "* * * * *", "jobs", 262'144, 1000, ErrorKind::Invalid, ""},
      {"n", "0 0 1 13 *", q257, 0, 0, ErrorKind::Invalid, "invalid input: cron value 13 out of range 1..=12"},
      {"n", "0 0 30 2 *", q257, 0, 0, ErrorKind::Invalid, "invalid input: cron expression never fires"},
      // A schedule the queue would refuse at every fire is refused when it is defined.
      {"n", "* * * * *", q257, 0, 0, ErrorKind::Invalid, "invalid input: queue name is 257 bytes; max is 256"},
      {"n", "* * * * *", std::string(256, 'q'), 0, 1, ErrorKind::Invalid, ""},
      {"n", "* * * * *", "jobs", 0, 0, ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {"n", "* * * * *", "jobs", 0, 1001, ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {"n", "* * * * *", "jobs", 0, 4'000'000'000u, ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
  };
  // Half a minute past 10:00, so the next run of "* * * * *" is 10:01:00. Every accepted row uses
  // that expression, which lets one expected value serve them all.
  const WallTime now = utc("2024-05-01T10:00:30");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 8) + " / " + c.expr + " / " + c.queue.substr(0, 12) + " / " + c.text);
    const auto r = check_cron_definition(c.name, c.expr, c.queue, c.payload, c.max_attempts, now);
    if (c.text.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value in r.
      ASSERT_OK(r);
      EXPECT_EQ(text_of(*r), "2024-05-01T10:01:00");
    } else {
      EXPECT_ERROR(r, c.kind, c.text);
    }
  }
}

// The order here is queue text, payload size, ceiling, queue length, then max_attempts. The q257
// rows show it step by step: with 262145 bytes the payload is reported, with 0 bytes the ceiling,
// and with `when` at now the queue length, although max_attempts is 0 in all three.
TEST(ScheduleRules, AtDefinitionChecksRunInOrder) {
  const WallTime now = utc("2024-05-01T10:00:00");
  // The ceiling is inclusive: exactly this instant is accepted and one second later is refused. A
  // `when` two hours in the past is accepted too.
  const WallTime ceiling = now + std::chrono::seconds(kAtCeilingSecs);
  const std::string q257(257, 'q');
  struct Case {
    WallTime when;
    std::string queue;
    std::size_t payload;
    std::optional<std::uint32_t> max_attempts;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {now - std::chrono::hours(2), "jobs", 0, std::nullopt, ErrorKind::Invalid, ""},
      {ceiling, "jobs", 262'144, 1, ErrorKind::Invalid, ""},
      {ceiling + std::chrono::seconds(1), "", 300'000, 0, ErrorKind::Invalid,
       "invalid input: target queue must not be empty"},
      {ceiling + std::chrono::seconds(1), "a b", 0, 0, ErrorKind::Invalid,
       "invalid input: target queue may only contain [A-Za-z0-9_.-]"},
      {ceiling + std::chrono::seconds(1), "x.dlq", 0, 0, ErrorKind::Invalid,
       "invalid input: target queue must not end in '.dlq' (reserved)"},
      {ceiling + std::chrono::seconds(1), q257, 262'145, 0, ErrorKind::Limit,
       "limit exceeded: payload is 262145 bytes; max is 262144"},
      {ceiling + std::chrono::seconds(1), q257, 0, 0, ErrorKind::Limit,
       "limit exceeded: at `when` exceeds the ~100-year ceiling"},
      {WallTime::max(), "jobs", 0, 0, ErrorKind::Limit, "limit exceeded: at `when` exceeds the ~100-year ceiling"},
      {now, q257, 0, 0, ErrorKind::Invalid, "invalid input: queue name is 257 bytes; max is 256"},
      {now, "jobs", 0, 0, ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
      {now, "jobs", 0, 1001, ErrorKind::Invalid, "invalid input: max_attempts must be in 1..=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text_of(c.when) + " / " + c.queue.substr(0, 12) + " / " + c.text);
    const auto r = check_at_definition(c.when, c.queue, c.payload, c.max_attempts, now);
    if (c.text.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_ERROR(r, c.kind, c.text);
    }
  }
}

// The limit is forced into 1..=10000, so 0 means one entry and not "no limit", and 20000 is
// lowered without an error.
TEST(ScheduleRules, ListLimitIsClamped) {
  EXPECT_EQ(effective_list_limit(0), 1u);
  EXPECT_EQ(effective_list_limit(1), 1u);
  EXPECT_EQ(effective_list_limit(10'000), 10'000u);
  EXPECT_EQ(effective_list_limit(20'000), 10'000u);
}

// One call of plan_fire. A row without `expr` is a one-shot, and "none" in `next` is how text_of
// prints an absent next run.
struct PlanCase {
  std::optional<std::string> expr;
  const char* next_run;
  const char* now;
  bool enqueue;
  const char* next;
};

TEST(ScheduleRules, PlanMeasuresLatenessFromTheLatestMatchingMinute) {
  const PlanCase cases[] = {
      // One-shots: whole seconds from their time, so 3600.9 s late still fires and 3601 s does not.
      {std::nullopt, "2024-05-01T09:00:00", "2024-05-01T10:00:00.900", true, "none"},
      {std::nullopt, "2024-05-01T09:00:00", "2024-05-01T10:00:01", false, "none"},
      {std::nullopt, "2024-05-01T12:00:00", "2024-05-01T10:00:00", true, "none"},
      // A frequent schedule two days behind fires once and moves past now.
      {"*/5 * * * *", "2024-04-29T10:00:00", "2024-05-01T10:02:00", true, "2024-05-01T10:05:00"},
      {"* * * * *", "2024-05-01T09:30:00", "2024-05-01T10:00:30", true, "2024-05-01T10:01:00"},
      // A daily schedule reached two hours late is skipped but still advances.
      {"0 0 * * *", "2024-05-01T00:00:00", "2024-05-01T02:00:00", false, "2024-05-02T00:00:00"},
      {"0 9 * * *", "2024-05-01T09:00:00", "2024-05-01T10:00:00.900", true, "2024-05-02T09:00:00"},
      {"0 9 * * *", "2024-05-01T09:00:00", "2024-05-01T10:00:01", false, "2024-05-02T09:00:00"},
      // An expression that no longer parses, or never matches, is timed from next_run and removed.
      {"not cron", "2024-05-01T09:30:00", "2024-05-01T10:00:00", true, "none"},
      {"0 0 30 2 *", "2024-05-01T09:30:00", "2024-05-01T10:00:00", true, "none"},
      {"0 0 30 2 *", "2024-05-01T08:30:00", "2024-05-01T10:00:00", false, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.value_or("(one-shot)") + " due " + c.next_run + " at " + c.now);
    // The view borrows the row's string, which outlives the call.
    const std::optional<std::string_view> expr = c.expr ? std::optional<std::string_view>(*c.expr) : std::nullopt;
    const FirePlan plan = plan_fire(expr, utc(c.next_run), utc(c.now));
    EXPECT_EQ(plan.enqueue, c.enqueue);
    EXPECT_EQ(text_of(plan.next_run), c.next);
  }
}

}  // namespace
}  // namespace tovik::schedule
