#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "queue/provider.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"

namespace tovik {

// One listed schedule. A schedule is a cron schedule exactly when `cron_expr` is present, else a
// one-shot ("at") schedule.
struct ScheduleInfo {
  std::string name;
  // The target queue without the namespace prefix.
  std::string queue;
  std::optional<std::string> cron_expr;
  WallTime next_run{};
  // When a pass last advanced the schedule; absent after definition and always for a one-shot.
  std::optional<WallTime> last_run;

  friend bool operator==(const ScheduleInfo&, const ScheduleInfo&) = default;
};

struct SchedulePage {
  // Ordered by name.
  std::vector<ScheduleInfo> items;
  // Present exactly when the page is full: its last name, to pass back for the next page.
  std::optional<std::string> cursor;

  friend bool operator==(const SchedulePage&, const SchedulePage&) = default;
};

// Cron (five fields, UTC, minute resolution) and one-shot schedules, each firing one job per fire into
// the queue provider the scheduler was built with. Nothing runs by itself: each `tick` is one pass.
//
// Schedules belong to the provider's namespace; queue names are the caller's names, without it.
// Definitions check their arguments before touching storage and fail with Invalid or Limit and a fixed
// message (see each method); a database-backed scheduler adds Unavailable (retryable) and Backend for
// failures of its database.
//
// Every fire is enqueued under a job id that a repetition reproduces (the one-shot's own id, or
// schedule::tick_job_id of the scheduled fire time), and the queue absorbs a requested id it already
// holds, so a fire repeated by another pass or process never makes a second job.
//
// All operations may run concurrently from any thread (and, for a shared database, any process),
// passes included. A cancelled operation stops at its next wait; a pass cancelled part-way keeps what it
// enqueued, and the schedules it had not finished fire again later under the same ids.
class ScheduleProvider {
 public:
  virtual ~ScheduleProvider() = default;

  // Creates the cron schedule `name`, or replaces the schedule of that name whatever its kind (its last
  // run is cleared). Its next run is the first matching minute after now. Checks, in order: Invalid
  // "schedule name must not be empty"; Limit "schedule name is {} bytes; max is 256"; the target-queue
  // rule (Invalid "target queue must not be empty", "target queue may only contain [A-Za-z0-9_.-]",
  // "target queue must not end in '.dlq' (reserved)"); Limit "payload is {} bytes; max is 262144"; the
  // expression's Invalid parse errors; Invalid "cron expression never fires"; Invalid "queue name is {}
  // bytes; max is 256"; Invalid "max_attempts must be in 1..=1000". Absent max_attempts means 5 per fire.
  [[nodiscard]] virtual asio::awaitable<Status> cron(std::string name, std::string expr, std::string queue,
                                                     Bytes payload, std::optional<std::uint32_t> max_attempts) = 0;
  // Creates a one-shot schedule due at `when`, named "at:" and a fresh random version 4 id, and returns
  // that id, which its fire's job will carry. A past time is accepted and is due at once. Checks, in
  // order: the target-queue rule, the payload limit, Limit "at `when` exceeds the ~100-year ceiling" for
  // a time more than 36,525 days after now, then the queue's length and max_attempts as for cron.
  [[nodiscard]] virtual asio::awaitable<Result<JobId>> at(WallTime when, std::string queue, Bytes payload,
                                                          std::optional<std::uint32_t> max_attempts) = 0;
  // Removes the schedule of exactly that name (not checked); whether one existed.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> cancel(std::string name) = 0;
  // One page of the namespace's schedules with names after `cursor` (all without one), ordered by name;
  // limit 0 means 1, above 10,000 means 10,000.
  [[nodiscard]] virtual asio::awaitable<Result<SchedulePage>> list(std::optional<std::string> cursor,
                                                                   std::uint32_t limit) = 0;
  // One pass over the due schedules (next run at or before now); returns the number of fires the queue
  // accepted (a repeat it absorbed counts). A fire more than 3600 s late (measured from the expression's
  // latest matching minute, else from the next run) is skipped. Afterwards a cron schedule moves to its
  // next matching minute after now (its last run set), and a one-shot schedule, or a cron schedule whose
  // text no longer parses or never fires again, is removed. A fire the queue refuses by its checks
  // (Invalid, Limit, Precondition) is treated like a skipped one, so one bad schedule cannot hold up the
  // others; any other enqueue failure ends the pass with that error, and the unfinished fires come again.
  [[nodiscard]] virtual asio::awaitable<Result<std::uint64_t>> tick() = 0;

  // cancel of "at:" and the id's text.
  [[nodiscard]] asio::awaitable<Result<bool>> cancel_at(JobId job_id);
};

}  // namespace tovik
