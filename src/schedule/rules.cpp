/*
 * Decides whether a schedule definition is acceptable and what a pass does with a due schedule.
 * Definition checks return at the first failure, so their order fixes which error a caller sees.
 * When a schedule is due, plan_fire settles both lateness and the next run from one `now`, and
 * fire_refused sorts enqueue errors into those that skip one fire and those that end the pass. No
 * state is kept between calls.
 */
#include "schedule/rules.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "schedule/cron.hpp"
#include "util/duration.hpp"

namespace tovik::schedule {
namespace {

bool is_queue_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// The limit is inclusive: 262,144 bytes pass and 262,145 fail.
Status check_payload(std::size_t size) {
  if (size > kMaxPayloadBytes) {
    return fail(Error::limit("payload is " + std::to_string(size) + " bytes; max is " +
                             std::to_string(kMaxPayloadBytes)));
  }
  return {};
}

// A fire of a schedule that the queue would refuse is refused here instead, while the caller is there to
// see it: stored, it would fail at every tick and hold up the schedules after it.
Status check_fire_values(std::string_view queue, std::optional<std::uint32_t> max_attempts) {
  if (queue.size() > kMaxQueueNameBytes) {
    return fail(Error::invalid("queue name is " + std::to_string(queue.size()) + " bytes; max is " +
                               std::to_string(kMaxQueueNameBytes)));
  }
  // Absent max_attempts passes here; no default is filled in.
  if (max_attempts && (*max_attempts < 1 || *max_attempts > kMaxAttempts)) {
    return fail(Error::invalid("max_attempts must be in 1..=" + std::to_string(kMaxAttempts)));
  }
  return {};
}

}  // namespace

Status validate_target_queue(std::string_view queue) {
  if (queue.empty()) return fail(Error::invalid("target queue must not be empty"));
  // Any byte of a multi-byte character is outside the set, so a byte test decides as a character test.
  if (!std::all_of(queue.begin(), queue.end(), is_queue_char)) {
    return fail(Error::invalid("target queue may only contain [A-Za-z0-9_.-]"));
  }
  // The dot is an allowed character, so "jobs.dlq" gets through the set test and needs this suffix
  // test.
  if (queue.ends_with(".dlq")) return fail(Error::invalid("target queue must not end in '.dlq' (reserved)"));
  return {};
}

Result<WallTime> check_cron_definition(std::string_view name, std::string_view expr, std::string_view queue,
                                       std::size_t payload_size, std::optional<std::uint32_t> max_attempts,
                                       WallTime now) {
  if (name.empty()) return fail(Error::invalid("schedule name must not be empty"));
  if (name.size() > kMaxNameBytes) {
    return fail(Error::limit("schedule name is " + std::to_string(name.size()) + " bytes; max is " +
                             std::to_string(kMaxNameBytes)));
  }
  TOVIK_TRY(validate_target_queue(queue));
  TOVIK_TRY(check_payload(payload_size));
  TOVIK_ASSIGN_OR_RETURN(const CronExpr parsed, CronExpr::parse(expr));
  const std::optional<WallTime> first = parsed.next_after(now);
  if (!first) return fail(Error::invalid("cron expression never fires"));
  TOVIK_TRY(check_fire_values(queue, max_attempts));
  return *first;
}

Status check_at_definition(WallTime when, std::string_view queue, std::size_t payload_size,
                           std::optional<std::uint32_t> max_attempts, WallTime now) {
  TOVIK_TRY(validate_target_queue(queue));
  TOVIK_TRY(check_payload(payload_size));
  // Saturating addition keeps a `now` near the clock's end from wrapping round and refusing valid
  // times. A time exactly at the ceiling is accepted.
  if (when > saturating_add(now, Duration::from_secs(kAtCeilingSecs))) {
    return fail(Error::limit("at `when` exceeds the ~100-year ceiling"));
  }
  return check_fire_values(queue, max_attempts);
}

std::uint32_t effective_list_limit(std::uint32_t limit) noexcept {
  return limit == 0 ? 1 : std::min(limit, kMaxListLimit);
}

bool on_time(WallTime now, WallTime reference) noexcept {
  std::int64_t diff = 0;
  // When the subtraction overflows, the sign of the distance still decides: a reference far ahead
  // is on time, one far behind is late.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), reference.time_since_epoch().count(), &diff)) {
    return now < reference;
  }
  // Comparing with 3601 s gives the truncation to whole seconds: 3600.9 s late still fires, 3601 s
  // does not. A reference in the future gives a negative difference and is on time.
  return diff < (kMaxLatenessSecs + 1) * 1'000'000'000;
}

FirePlan plan_fire(std::optional<std::string_view> cron_expr, WallTime next_run, WallTime now) {
  std::optional<CronExpr> parsed;
  if (cron_expr) {
    // A stored text that fails to parse leaves `parsed` empty, so the schedule is handled like a
    // one-shot: judged by next_run, then left without a next fire.
    if (auto p = CronExpr::parse(*cron_expr)) parsed = std::move(*p);
  }
  WallTime reference = next_run;
  if (parsed) {
    // After a long pause, an every-minute schedule last due yesterday is judged by the current
    // minute and fires once. A daily 09:00 schedule seen at 10:30 is 5400 s late and is skipped.
    if (const std::optional<WallTime> latest = parsed->latest_at_or_before(now)) reference = *latest;
  }
  FirePlan plan;
  plan.enqueue = on_time(now, reference);
  // Set even when the fire is skipped, so a late cron schedule still moves on.
  if (parsed) plan.next_run = parsed->next_after(now);
  return plan;
}

bool fire_refused(const Error& e) noexcept {
  return e.kind() == ErrorKind::Invalid || e.kind() == ErrorKind::Limit || e.kind() == ErrorKind::Precondition;
}

}  // namespace tovik::schedule
