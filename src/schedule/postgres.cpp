/*
 * Stores schedules as database rows and fires the due ones within a transaction. The public
 * methods open a span and hand a private coroutine to instrument_op; that coroutine does the
 * checks and the SQL. Definitions are validated before the database is touched. tick_tx locks a
 * batch of due rows, decides for each whether it is still on time, enqueues it if so, then
 * advances or deletes the row. Its row changes take effect only with the final commit, while jobs
 * already handed to the queue are not taken back by a rollback.
 */
#include "schedule/postgres.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "keys.hpp"
#include "obs.hpp"
#include "pg/db_failure.hpp"
#include "schedule/cron.hpp"
#include "schedule/job_ids.hpp"
#include "schedule/rules.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::schedule::postgres";

// Redefining a name starts it afresh: last_run is cleared, and job_id becomes NULL so that each
// fire derives its id from the run time.
constexpr const char* kCronSql =
    "INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app, max_attempts) "
    "VALUES ($1, 'cron', $2, $3, $4, NULL, $5, $6, $7) ON CONFLICT (name, app) DO UPDATE SET kind = 'cron', "
    "cron_expr = EXCLUDED.cron_expr, target_queue = EXCLUDED.target_queue, payload = EXCLUDED.payload, job_id = NULL, "
    "next_run = EXCLUDED.next_run, last_run = NULL, max_attempts = EXCLUDED.max_attempts";
constexpr const char* kAtSql =
    "INSERT INTO tovik_schedules (name, kind, cron_expr, target_queue, payload, job_id, next_run, app, max_attempts) "
    "VALUES ($1, 'at', NULL, $2, $3, $4, $5, $6, $7)";
constexpr const char* kCancelSql = "DELETE FROM tovik_schedules WHERE name = $1 AND app = $2 RETURNING name";
// Paging goes by name, not by offset, so rows deleted between two pages shift nothing. The cast
// gives a null cursor a type PostgreSQL can resolve.
constexpr const char* kListSql =
    "SELECT name, kind, cron_expr, target_queue, next_run, last_run FROM tovik_schedules WHERE app = $1 AND "
    "($2::text IS NULL OR name > $2) ORDER BY name LIMIT $3";
// In PostgreSQL now() is the start of the transaction, so the due test and lateness share one
// instant: a row due at 10:00:00, claimed by a transaction begun at 10:00:02.5, has lateness 2.5.
// The rows stay locked until commit or rollback.
constexpr const char* kClaimSql =
    "SELECT name, app, kind, cron_expr, target_queue, payload, job_id,\n"
    "next_run, max_attempts,\n"
    "EXTRACT(EPOCH FROM (now() - next_run))::float8 AS lateness\n"
    "FROM tovik_schedules\n"
    "WHERE next_run <= now() AND app = $2\n"
    "ORDER BY next_run\n"
    "FOR UPDATE SKIP LOCKED\n"
    "LIMIT $1";
constexpr const char* kAdvanceSql =
    "UPDATE tovik_schedules SET last_run = now(), next_run = $2 WHERE name = $1 AND app = $3";
constexpr const char* kDeleteSql = "DELETE FROM tovik_schedules WHERE name = $1 AND app = $2";

template <class T>
Result<T> db_error(DbFailure f) {
  return fail(map_db_error(std::move(f)));
}

// PostgreSQL keeps microseconds; a wall time is rounded down to them.
pg::Timestamptz to_timestamptz(WallTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// The database holds times far outside the nanosecond wall clock; such a time (written by hand) is
// clamped, which keeps it due and, being centuries late, skipped.
WallTime to_wall(pg::Timestamptz t) {
  using std::chrono::microseconds;
  // 9223372036854775, the largest microsecond count that still fits 64 bits once multiplied by
  // 1000; without the clamp the conversion below could overflow.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t us = t.time_since_epoch().count();
  if (us >= kMax) return WallTime::max();
  if (us <= -kMax) return WallTime::min();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(microseconds(us)));
}

pg::Uuid to_pg(const JobId& id) {
  pg::Uuid u;
  u.bytes = id.bytes;
  return u;
}

JobId from_pg(const pg::Uuid& u) {
  JobId id;
  id.bytes = u.bytes;
  return id;
}

// Stored as a signed 32-bit INT. Definitions refuse anything outside 1..1000, so this only keeps the
// column's type honest.
std::optional<std::int32_t> stored_attempts(std::optional<std::uint32_t> v) {
  // An absent limit stays NULL in the row; the default is filled in when the schedule fires.
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(std::min<std::uint32_t>(*v, std::numeric_limits<std::int32_t>::max()));
}

// One claimed row, every column read by its name.
struct DueRow {
  std::string name;
  std::string app;
  std::string kind;
  std::optional<std::string> cron_expr;
  std::string target_queue;
  pg::Bytea payload;
  // Set for one-shots, NULL for cron rows as this code writes them.
  std::optional<pg::Uuid> job_id;
  pg::Timestamptz next_run;
  std::optional<std::int32_t> max_attempts;
  double lateness = 0;
};

DbResult<DueRow> decode_due(const pg::Row& row) {
  DueRow r;
// Stringizing the field makes column and member share one name, so renaming a member means
// renaming its column in kClaimSql too. The return leaves decode_due at the first column that
// fails.
#define TOVIK_DECODE(field, type)                                   \
  {                                                                  \
    auto v = row.get<type>(#field);                                  \
    if (!v) return db_fail(std::move(v).error());                    \
    r.field = std::move(*v);                                         \
  }
  TOVIK_DECODE(name, std::string)
  TOVIK_DECODE(app, std::string)
  TOVIK_DECODE(kind, std::string)
  TOVIK_DECODE(cron_expr, std::optional<std::string>)
  TOVIK_DECODE(target_queue, std::string)
  TOVIK_DECODE(payload, pg::Bytea)
  TOVIK_DECODE(job_id, std::optional<pg::Uuid>)
  TOVIK_DECODE(next_run, pg::Timestamptz)
  TOVIK_DECODE(max_attempts, std::optional<std::int32_t>)
  TOVIK_DECODE(lateness, double)
#undef TOVIK_DECODE
  return r;
}

// Columns are read by position, so the indexes here and the select list of kListSql must change
// together.
DbResult<ScheduleInfo> decode_listed(const pg::Row& row, const std::string& ns) {
  auto name = row.get<std::string>(0);
  if (!name) return db_fail(std::move(name).error());
  auto kind = row.get<std::string>(1);
  if (!kind) return db_fail(std::move(kind).error());
  auto expr = row.get<std::optional<std::string>>(2);
  if (!expr) return db_fail(std::move(expr).error());
  auto queue = row.get<std::string>(3);
  if (!queue) return db_fail(std::move(queue).error());
  auto next_run = row.get<pg::Timestamptz>(4);
  if (!next_run) return db_fail(std::move(next_run).error());
  auto last_run = row.get<std::optional<pg::Timestamptz>>(5);
  if (!last_run) return db_fail(std::move(last_run).error());
  ScheduleInfo info;
  info.name = std::move(*name);
  info.queue = strip_ns(ns, *queue);
  // The kind decides: a cron row without text still lists as cron, with the empty expression.
  if (*kind == "cron") info.cron_expr = expr->value_or("");
  info.next_run = to_wall(*next_run);
  if (*last_run) info.last_run = to_wall(**last_run);
  return info;
}

}  // namespace

PostgresSchedule::PostgresSchedule(std::string ns, DbPool pool, std::shared_ptr<QueueProvider> queue,
                                   std::shared_ptr<const Clock> clock)
    : ns_(std::move(ns)), pool_(std::move(pool)), queue_(std::move(queue)), clock_(std::move(clock)) {}

asio::awaitable<Status> PostgresSchedule::cron(std::string name, std::string expr, std::string queue, Bytes payload,
                                               std::optional<std::uint32_t> max_attempts) {
  // The span reads name and queue before they are moved below. cron_op takes its arguments by
  // value because this function is no coroutine: its own parameters are gone before the returned
  // work finishes, and references to them would dangle.
  Span span = Span::info("tovik.schedule.cron", kTarget).field("schedule.name", name).field("schedule.queue", queue);
  return instrument_op<void>("schedule", "cron", span,
                             cron_op(std::move(name), std::move(expr), std::move(queue), std::move(payload),
                                     max_attempts));
}

asio::awaitable<Status> PostgresSchedule::cron_op(std::string name, std::string expr, std::string queue,
                                                  Bytes payload, std::optional<std::uint32_t> max_attempts) {
  const Result<WallTime> first =
      schedule::check_cron_definition(name, expr, queue, payload.size(), max_attempts, clock_->wall_now());
  if (!first) co_return fail(first.error());
  pg::Params params{std::move(name),     std::move(expr), ns_key(ns_, queue), std::move(payload),
                    to_timestamptz(*first), ns_,          stored_attempts(max_attempts)};
  auto done = co_await pool_.execute(kCronSql, std::move(params));
  if (!done) co_return db_error<void>(std::move(done).error());
  co_return Status{};
}

asio::awaitable<Result<JobId>> PostgresSchedule::at(WallTime when, std::string queue, Bytes payload,
                                                    std::optional<std::uint32_t> max_attempts) {
  // Made here, not in at_op, so that the span can already carry the stored name.
  const JobId id = Uuid::random_v4();
  Span span = Span::info("tovik.schedule.at", kTarget)
                  .field("schedule.name", schedule::one_shot_name(id))
                  .field("schedule.queue", queue);
  return instrument_op<JobId>("schedule", "at", span,
                              at_op(id, when, std::move(queue), std::move(payload), max_attempts));
}

asio::awaitable<Result<JobId>> PostgresSchedule::at_op(JobId id, WallTime when, std::string queue, Bytes payload,
                                                       std::optional<std::uint32_t> max_attempts) {
  const Status checked =
      schedule::check_at_definition(when, queue, payload.size(), max_attempts, clock_->wall_now());
  if (!checked) co_return fail(checked.error());
  pg::Params params{schedule::one_shot_name(id), ns_key(ns_, queue), std::move(payload), to_pg(id),
                    to_timestamptz(when),        ns_,                stored_attempts(max_attempts)};
  auto done = co_await pool_.execute(kAtSql, std::move(params));
  if (!done) co_return db_error<JobId>(std::move(done).error());
  co_return id;
}

asio::awaitable<Result<bool>> PostgresSchedule::cancel(std::string name) {
  Span span = Span::info("tovik.schedule.cancel", kTarget).field("schedule.name", name);
  return instrument_op<bool>("schedule", "cancel", span, cancel_op(std::move(name)));
}

asio::awaitable<Result<bool>> PostgresSchedule::cancel_op(std::string name) {
  pg::Params params{std::move(name), ns_};
  auto row = co_await pool_.fetch_optional(kCancelSql, std::move(params));
  if (!row) co_return db_error<bool>(std::move(row).error());
  // A returned row means one was deleted; an unknown name yields false, not an error.
  co_return row->has_value();
}

asio::awaitable<Result<SchedulePage>> PostgresSchedule::list(std::optional<std::string> cursor, std::uint32_t limit) {
  Span span = Span::info("tovik.schedule.list", kTarget).field("schedule.count", std::string_view());
  return instrument_op<SchedulePage>("schedule", "list", span, list_op(std::move(cursor), limit));
}

asio::awaitable<Result<SchedulePage>> PostgresSchedule::list_op(std::optional<std::string> cursor,
                                                                std::uint32_t limit) {
  const std::uint32_t n = schedule::effective_list_limit(limit);
  pg::Params params{ns_, std::move(cursor), static_cast<std::int64_t>(n)};
  auto rows = co_await pool_.query(kListSql, std::move(params));
  if (!rows) co_return db_error<SchedulePage>(std::move(rows).error());
  SchedulePage page;
  page.items.reserve(rows->size());
  for (const auto& row : *rows) {
    auto info = decode_listed(row, ns_);
    if (!info) co_return db_error<SchedulePage>(std::move(info).error());
    page.items.push_back(std::move(*info));
  }
  // A full page gets a cursor even when no row follows it, so a listing may end with an empty
  // page: with n at 50, 100 rows take three calls.
  if (page.items.size() == n) page.cursor = page.items.back().name;
  co_return page;
}

asio::awaitable<Result<std::uint64_t>> PostgresSchedule::tick() {
  Span span = Span::info("tovik.schedule.tick", kTarget).field("schedule.fired", std::string_view());
  return instrument_op<std::uint64_t>("schedule", "tick", span, tick_tx());
}

asio::awaitable<Result<std::uint64_t>> PostgresSchedule::tick_tx() {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return db_error<std::uint64_t>(std::move(conn).error());
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return db_error<std::uint64_t>(std::move(tx).error());
  pg::Params claim_params{std::int64_t{schedule::kMaxClaimedPerPass}, ns_};
  auto rows = co_await tx->query(kClaimSql, std::move(claim_params));
  if (!rows) co_return db_error<std::uint64_t>(std::move(rows).error());
  // Read once, so rows with a parsed expression are judged against one instant however long the
  // enqueues take.
  const WallTime now = clock_->wall_now();

  // Ends the pass without committing: the rows stay as they were and their locks go.
  auto abandon = [&tx](Error e) -> asio::awaitable<Result<std::uint64_t>> {
    auto rolled = co_await tx->rollback();
    (void)rolled;  // the error that ended the pass is the one worth reporting
    co_return fail(std::move(e));
  };

  std::uint64_t count = 0;
  for (const auto& raw : *rows) {
    auto decoded = decode_due(raw);
    if (!decoded) {
      Result<std::uint64_t> ended = co_await abandon(map_db_error(std::move(decoded).error()));
      co_return ended;
    }
    DueRow& row = *decoded;
    const WallTime next_run = to_wall(row.next_run);
    std::optional<CronExpr> parsed;
    // Text that does not parse leaves parsed empty, as for a one-shot: the row is judged by the
    // server's lateness and deleted afterwards.
    if (row.kind == "cron" && row.cron_expr) {
      if (auto p = CronExpr::parse(*row.cron_expr)) parsed = std::move(*p);
    }
    // Lateness from the expression's latest minute when there is one, else the server's own fractional
    // seconds since next_run.
    std::optional<WallTime> latest;
    if (parsed) latest = parsed->latest_at_or_before(now);
    const bool on_time = latest ? schedule::on_time(now, *latest)
                                : row.lateness <= static_cast<double>(schedule::kMaxLatenessSecs);
    // A row that is too late skips the enqueue but is still advanced or deleted below; otherwise
    // it would stay due in later passes.
    if (on_time) {
      EnqueueOptions options;
      // A negative stored value becomes 0; cast directly, -1 would turn into 4294967295 attempts.
      options.max_attempts =
          row.max_attempts ? static_cast<std::uint32_t>(std::max(*row.max_attempts, 0)) : schedule::kDefaultMaxAttempts;
      // Derived from the stored run, which a rollback leaves in place, so the next pass gives the
      // same id to a job that was already enqueued.
      options.job_id = row.job_id ? from_pg(*row.job_id) : schedule::tick_job_id(ns_, row.name, next_run);
      std::string queue = strip_ns(ns_, row.target_queue);
      Bytes payload(std::move(row.payload.bytes));
      Result<JobId> enqueued = co_await queue_->enqueue(std::move(queue), std::move(payload), std::move(options));
      // A refused fire takes neither branch: its row moves on uncounted and the batch continues.
      // Any other error ends the pass, and rows handled earlier in it become due again too.
      if (enqueued) {
        ++count;
      } else if (!schedule::fire_refused(enqueued.error())) {
        Result<std::uint64_t> ended = co_await abandon(std::move(enqueued).error());
        co_return ended;
      }
    }
    std::optional<WallTime> next;
    if (parsed) next = parsed->next_after(clock_->wall_now());
    DbResult<std::uint64_t> changed;
    // There is no next run for a one-shot, for a row without a parsed expression, or when no
    // minute within the search window matches; such a row is deleted.
    if (next) {
      pg::Params params{row.name, to_timestamptz(*next), row.app};
      changed = co_await tx->execute(kAdvanceSql, std::move(params));
    } else {
      pg::Params params{row.name, row.app};
      changed = co_await tx->execute(kDeleteSql, std::move(params));
    }
    if (!changed) {
      Result<std::uint64_t> ended = co_await abandon(map_db_error(std::move(changed).error()));
      co_return ended;
    }
  }
  // Makes the advances and deletions of the whole batch visible together. The count is reported
  // only once this succeeds, although the jobs are in the queue by then.
  auto committed = co_await tx->commit();
  if (!committed) co_return db_error<std::uint64_t>(std::move(committed).error());
  co_return count;
}

}  // namespace tovik
