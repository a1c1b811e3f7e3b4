// The scheduler methods: each converts its arguments on the calling thread and awaits one operation of
// the runtime's ScheduleProvider. Every rule on names, queues, payloads, expressions, times and paging
// is the provider's; this file only turns epoch milliseconds into a wall-clock time and back.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "result_rows.hpp"
#include "schedule/provider.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

// Fails with a Config error when the runtime has no schedule provider. The bodies below call it
// after they have started, so the caller sees that failure on await and not at the call. The
// returned shared_ptr is held in the coroutine's frame and keeps the provider alive across the
// co_await that uses it.
Result<std::shared_ptr<ScheduleProvider>> scheduler_of(const std::shared_ptr<Tovik>& rt) {
  if (!rt->schedule()) return fail(Error::config("the schedule primitive has no provider"));
  return rt->schedule();
}

// Whole milliseconds after the epoch, truncated; a time beyond what the wall clock holds becomes its
// largest time, which is far past any ceiling the scheduler accepts, so it is refused there as such.
Result<WallTime> when_of(double when_epoch_ms) {
  // NaN and negative times once turned into the epoch itself, were accepted, and then vanished at the
  // next pass without a job: refuse them while the caller is there to see it.
  if (std::isnan(when_epoch_ms) || when_epoch_ms < 0) {
    // Minus infinity is refused here as well, while -0.0 passes, since it does not compare below
    // zero, and means the epoch.
    return fail(Error::invalid("when_epoch_ms must be a non-negative number of milliseconds"));
  }
  // This is 2^64, the first value a uint64 cannot hold. Converting a double that large is
  // undefined behaviour, so such values, plus infinity included, take the largest integer instead
  // and reach the clamp below.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const std::uint64_t ms = when_epoch_ms >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max()
                                                     : static_cast<std::uint64_t>(when_epoch_ms);
  // The wall clock's own limit in whole milliseconds, derived from its tick so that it follows the
  // platform: a signed 64-bit count of nanoseconds would give 9223372036854.
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(WallTime::duration::max()).count());
  // This has to come before the conversion below, where multiplying a larger count up to the
  // clock's tick would overflow.
  if (ms > kMaxMs) return WallTime::max();
  // The cast to a signed count cannot wrap, because ms is at most kMaxMs, itself taken from a
  // signed count. An input of 1500.9 arrives here as 1500 and becomes one and a half seconds after
  // the epoch.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
}

// The parameters are taken by value because the coroutine can outlive the call that made it, so
// its frame has to own them. The time is checked before the provider is looked up: a bad time
// gives Invalid even on a runtime without a scheduler.
asio::awaitable<Result<std::string>> schedule_at_body(std::shared_ptr<Tovik> rt, double when_epoch_ms,
                                                      std::string queue, std::string payload,
                                                      std::optional<std::uint32_t> max_attempts) {
  TOVIK_CO_ASSIGN_OR_RETURN(const WallTime when, when_of(when_epoch_ms));
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<ScheduleProvider> s, scheduler_of(rt));
  // The payload's text is moved into Bytes without any check or decoding at this level. An absent
  // max_attempts is passed on as absent, so the default is chosen further down.
  TOVIK_CO_ASSIGN_OR_RETURN(JobId id, co_await s->at(when, std::move(queue), Bytes(std::move(payload)), max_attempts));
  co_return id.to_string();
}

// Nothing is parsed here: a malformed expression is reported by the provider's cron call, and
// comes back through the returned Status.
asio::awaitable<Status> schedule_cron_body(std::shared_ptr<Tovik> rt, std::string name, std::string expr,
                                           std::string queue, std::string payload,
                                           std::optional<std::uint32_t> max_attempts) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<ScheduleProvider> s, scheduler_of(rt));
  Status done = co_await s->cron(std::move(name), std::move(expr), std::move(queue), Bytes(std::move(payload)),
                                 max_attempts);
  co_return done;
}

// Goes through the runtime and not through scheduler_of, so the Config error for an absent
// provider is not produced here; whatever the runtime answers is passed on unchanged.
asio::awaitable<Result<std::uint64_t>> run_scheduler_once_body(std::shared_ptr<Tovik> rt) {
  Result<std::uint64_t> fired = co_await rt->run_scheduler_once();
  co_return fired;
}

// Serves both cancel methods: schedule_cancel passes the caller's name as it is,
// schedule_cancel_at a name built from a job id. A name that matches nothing is a false result and
// not an error.
asio::awaitable<Result<bool>> schedule_cancel_body(std::shared_ptr<Tovik> rt, std::string name) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<ScheduleProvider> s, scheduler_of(rt));
  Result<bool> removed = co_await s->cancel(std::move(name));
  co_return removed;
}

// An absent cursor asks for the first page. The limit is handed over unclamped, zero included.
asio::awaitable<Result<SchedulePageRow>> schedule_list_body(std::shared_ptr<Tovik> rt,
                                                            std::optional<std::string> cursor, std::uint32_t limit) {
  TOVIK_CO_ASSIGN_OR_RETURN(std::shared_ptr<ScheduleProvider> s, scheduler_of(rt));
  TOVIK_CO_ASSIGN_OR_RETURN(SchedulePage page, co_await s->list(std::move(cursor), limit));
  co_return to_row(std::move(page));
}

constexpr Declaration schedule_at_decl{"schedule_at",
                                       {"when_epoch_ms", "queue", "payload", {"max_attempts", kNone}},
                                       "Schedule a one-shot enqueue at `when_epoch_ms`; returns the future JobId."};
// Passing client.runtime by value copies the shared_ptr, so the pending operation keeps the
// runtime alive even if the Python client object is released before the await ends.
PyObject* schedule_at_op(const ClientRecord& client, double when_epoch_ms, std::string queue, std::string payload,
                         std::optional<std::uint32_t> max_attempts) {
  return spawn_awaitable(schedule_at_body(client.runtime, when_epoch_ms, std::move(queue), std::move(payload),
                                          max_attempts));
}

constexpr Declaration schedule_cron_decl{
    "schedule_cron",
    {"name", "expr", "queue", "payload", {"max_attempts", kNone}},
    "Upsert a recurring cron schedule. `max_attempts` overrides the delivery\n"
    "attempts of the job each tick enqueues (omit for the queue default of 5)."};
PyObject* schedule_cron_op(const ClientRecord& client, std::string name, std::string expr, std::string queue,
                           std::string payload, std::optional<std::uint32_t> max_attempts) {
  return spawn_awaitable(schedule_cron_body(client.runtime, std::move(name), std::move(expr), std::move(queue),
                                            std::move(payload), max_attempts));
}

constexpr Declaration<0> run_scheduler_once_decl = no_arguments("run_scheduler_once");
PyObject* run_scheduler_once_op(const ClientRecord& client) {
  return spawn_awaitable(run_scheduler_once_body(client.runtime));
}

constexpr Declaration schedule_cancel_decl{
    "schedule_cancel", {"name"}, "Cancel a schedule by name. `True` if one was removed, `False` if none existed."};
PyObject* schedule_cancel_op(const ClientRecord& client, std::string name) {
  return spawn_awaitable(schedule_cancel_body(client.runtime, std::move(name)));
}

// The id's text exactly as given: only the form schedule_at returned names its schedule.
constexpr Declaration schedule_cancel_at_decl{
    "schedule_cancel_at",
    {"job_id"},
    "Cancel a one-shot scheduled by `schedule_at`, by the JobId it returned. `True`\n"
    "if it was still pending and removed, `False` otherwise."};
// One-shots live among the named schedules under "at:" plus their id, so id "abc" is cancelled as
// "at:abc". The prefix has to match the name under which the provider stores them, otherwise the
// result would be False for a job still pending. schedule_cancel("at:abc") reaches the same entry.
PyObject* schedule_cancel_at_op(const ClientRecord& client, std::string job_id) {
  return spawn_awaitable(schedule_cancel_body(client.runtime, "at:" + job_id));
}

constexpr Declaration schedule_list_decl{
    "schedule_list",
    {{"cursor", kNone}, {"limit", 100}},
    "List registered schedules, ordered by name, up to `limit` per page (default\n"
    "100) plus an opaque next-page `cursor` (`None` when done). Returns a\n"
    "`SchedulePage`; pass its `cursor` back for the next page."};
PyObject* schedule_list_op(const ClientRecord& client, std::optional<std::string> cursor, std::uint32_t limit) {
  return spawn_awaitable(schedule_list_body(client.runtime, std::move(cursor), limit));
}

}  // namespace

namespace methods {
// Each constant joins a declaration to its function at compile time. constinit rules out dynamic
// initialisation, so code running during static start-up cannot find one of them half built.
constinit const ClientMethod schedule_at = client_method<schedule_at_decl, schedule_at_op>();
constinit const ClientMethod schedule_cron = client_method<schedule_cron_decl, schedule_cron_op>();
constinit const ClientMethod run_scheduler_once = client_method<run_scheduler_once_decl, run_scheduler_once_op>();
constinit const ClientMethod schedule_cancel = client_method<schedule_cancel_decl, schedule_cancel_op>();
constinit const ClientMethod schedule_cancel_at = client_method<schedule_cancel_at_decl, schedule_cancel_at_op>();
constinit const ClientMethod schedule_list = client_method<schedule_list_decl, schedule_list_op>();
}  // namespace methods

}  // namespace tovik::py
