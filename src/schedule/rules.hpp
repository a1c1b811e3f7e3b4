#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "util/clock.hpp"

// The definition checks and fire rules both schedulers share. Pure functions of an explicit `now`.
namespace tovik::schedule {

inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxPayloadBytes = 262'144;
inline constexpr std::size_t kMaxQueueNameBytes = 256;
inline constexpr std::uint32_t kMaxAttempts = 1000;
inline constexpr std::uint32_t kDefaultMaxAttempts = 5;
// How far ahead a one-shot may be placed: 36,525 days.
inline constexpr std::uint64_t kAtCeilingSecs = 3'155'760'000;
inline constexpr std::uint32_t kMaxListLimit = 10'000;
// A fire later than this is skipped rather than enqueued.
inline constexpr std::int64_t kMaxLatenessSecs = 3600;
// The most due schedules one PostgreSQL pass claims.
inline constexpr std::int64_t kMaxClaimedPerPass = 1000;

// Invalid "target queue must not be empty" / "target queue may only contain [A-Za-z0-9_.-]" /
// "target queue must not end in '.dlq' (reserved)", in that order.
[[nodiscard]] Status validate_target_queue(std::string_view queue);

// Every check of a cron definition, in order: the name (Invalid when empty, Limit over 256 bytes), the
// target queue, the payload (Limit over 262,144 bytes), the expression's parse errors, Invalid "cron
// expression never fires" when no minute after `now` matches within the search window; then the two
// values a fire would otherwise be refused for at every tick: Invalid "queue name is {} bytes; max is 256"
// and Invalid "max_attempts must be in 1..=1000". Returns the first fire, strictly after `now`.
[[nodiscard]] Result<WallTime> check_cron_definition(std::string_view name, std::string_view expr,
                                                     std::string_view queue, std::size_t payload_size,
                                                     std::optional<std::uint32_t> max_attempts, WallTime now);

// Every check of a one-shot definition, in order: the target queue, the payload, Limit "at `when` exceeds
// the ~100-year ceiling" for a time more than 36,525 days after `now` (past times are accepted), then the
// queue's length and max_attempts as for cron.
[[nodiscard]] Status check_at_definition(WallTime when, std::string_view queue, std::size_t payload_size,
                                         std::optional<std::uint32_t> max_attempts, WallTime now);

// 0 lists one schedule; more than 10,000 lists 10,000.
std::uint32_t effective_list_limit(std::uint32_t limit) noexcept;

// Whether a fire whose reference minute (or scheduled time) is `reference` is still on time at `now`:
// the whole seconds of the difference, truncated toward zero, are at most 3600.
bool on_time(WallTime now, WallTime reference) noexcept;

// The two outcomes of handling one due schedule.
struct FirePlan {
  // False when the fire is too late and is skipped.
  bool enqueue = false;
  // The schedule's next fire; none when it is to be removed (a one-shot, an expression that no longer
  // parses, or one with no further fire within the search window).
  std::optional<WallTime> next_run;
};

// The plan for a due schedule, all against the one reading `now`: lateness from the expression's latest
// minute at or before `now` when it parses and finds one, else from `next_run`.
FirePlan plan_fire(std::optional<std::string_view> cron_expr, WallTime next_run, WallTime now);

// Whether a failed enqueue is the queue refusing this one fire by its checks (Invalid, Limit,
// Precondition): the pass then treats the fire as skipped and goes on, so a schedule stored with values
// the queue refuses cannot hold up the schedules after it. Any other failure is the queue's own trouble
// and ends the pass.
bool fire_refused(const Error& e) noexcept;

}  // namespace tovik::schedule
