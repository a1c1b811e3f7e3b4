/*
 * Runs the job queue as SQL statements whose status conditions and row locks let many workers
 * share one table. A claim turns an available job into a leased one; a settlement or an expired
 * lease then makes it done, available again, dead, or available under the dead-letter name. The
 * queue operations open a span and pass a private coroutine to instrument_op, while sweep runs its
 * statements directly. Settlements find the job by its id and the token its claim generated, so a
 * claim has to come first, and a token from an earlier lease matches nothing once the job is
 * leased again.
 */
#include "queue/postgres.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "keys.hpp"
#include "obs.hpp"
#include "queue/job_insert.hpp"
#include "queue/names.hpp"
#include "queue/rules.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::queue::postgres";

// An id that is already stored gives no row back instead of an error, which is how insert() tells
// a new job from an existing one. The delay is added to the server's clock, so a delay of zero
// makes the job due at once.
constexpr const char* kInsertSql =
    "INSERT INTO tovik_jobs (id, queue, payload, status, attempts, max_attempts, available_at) VALUES ($1, $2, $3, "
    "'available', 0, $4, now() + make_interval(secs => $5)) ON CONFLICT (id) DO NOTHING RETURNING id";
constexpr const char* kOwnerSql = "SELECT queue FROM tovik_jobs WHERE id = $1";
// The conflict branch writes the old values back when the slot is still live, because DO NOTHING
// would return no row and leave the holder unknown. With job A in a live slot, an enqueue of job B
// gets back A and false; once the slot has expired it gets B and true. Repeating A's own id also
// reads as claimed, and the insert step then meets the existing job.
constexpr const char* kDedupClaimSql =
    "INSERT INTO tovik_job_dedup (queue, dedup_id, job_id, expires_at)\n"
    "    VALUES ($1, $2, $3, now() + make_interval(secs => $4))\n"
    "    ON CONFLICT (queue, dedup_id) DO UPDATE\n"
    "      SET job_id = CASE WHEN tovik_job_dedup.expires_at <= now()\n"
    "                        THEN EXCLUDED.job_id ELSE tovik_job_dedup.job_id END,\n"
    "          expires_at = CASE WHEN tovik_job_dedup.expires_at <= now()\n"
    "                        THEN EXCLUDED.expires_at ELSE tovik_job_dedup.expires_at END\n"
    "    RETURNING job_id, (job_id = $3) AS \"claimed!\"";
// Runs in the transaction that claimed the slot, where now() stays fixed at the transaction's
// start, so the slot's expiry and the job's due time are counted from the same instant.
constexpr const char* kTxInsertSql =
    "INSERT INTO tovik_jobs\n"
    "    (id, queue, payload, status, attempts, max_attempts, available_at)\n"
    "    VALUES ($1, $2, $3, 'available', 0, $4, now() + make_interval(secs => $5))\n"
    "    ON CONFLICT (id) DO NOTHING\n"
    "    RETURNING id";

// Reclaim of one queue's expired leases, in this order. The retry statement carries the attempts
// condition too: each statement has its own now(), and a used-up lease that expires after the first two
// ran must wait for the next reclaim rather than be retried once more.
constexpr const char* kReclaimDeadSql =
    "UPDATE tovik_jobs SET status = 'dead', attempts = attempts + 1, lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE queue = $1 AND queue LIKE '%.dlq' AND status = 'leased' AND leased_until <= now() "
    "AND attempts + 1 >= max_attempts";
// Moving the job resets attempts to 0, which gives it a full set of deliveries in its new queue.
// With max_attempts 3 and attempts 2, an expired lease gives 2 + 1 >= 3, so a job in "orders"
// becomes available in "orders.dlq". The NOT LIKE condition keeps the suffix from being added
// twice.
constexpr const char* kReclaimRehomeSql =
    "UPDATE tovik_jobs SET queue = queue || '.dlq', status = 'available', attempts = 0, available_at = now(), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE queue = $1 AND status = 'leased' AND "
    "leased_until <= now() AND attempts + 1 >= max_attempts AND queue NOT LIKE '%.dlq'";
// An expired lease counts as a failed delivery, and the job is due again immediately, without the
// delay a nack computes. With max_attempts 3, attempts 0 becomes 1 and the job stays in its queue.
constexpr const char* kReclaimRetrySql =
    "UPDATE tovik_jobs SET status = 'available', attempts = attempts + 1, available_at = now(), lease_token = NULL, "
    "leased_until = NULL, lease_secs = NULL WHERE queue = $1 AND status = 'leased' AND leased_until <= now() "
    "AND attempts + 1 < max_attempts";
// The reclaim statements that can change a row of the queue, in order. A dead-letter queue's name ends in
// ".dlq" and no other does, so of the first two statements one can match no row of a given queue: its
// `queue = $1` and its LIKE condition on the same column contradict each other. Leaving it out changes
// nothing and saves its index scan on every dequeue.
constexpr const char* kDeadLetterReclaimSql[] = {kReclaimDeadSql, kReclaimRetrySql};
constexpr const char* kSourceReclaimSql[] = {kReclaimRehomeSql, kReclaimRetrySql};
// The span points into arrays of static storage, so it stays valid after the call returns.
std::span<const char* const> reclaim_statements(std::string_view stored_queue) {
  if (queue::is_dead_letter_name(stored_queue)) return kDeadLetterReclaimSql;
  return kSourceReclaimSql;
}
// SKIP LOCKED lets concurrent workers pass over a row another one is claiming, so they take
// different jobs instead of waiting in line for the same one. The fresh token makes each lease
// distinct, and lease_secs is kept so that a heartbeat can renew by the same length. The claim
// leaves attempts alone: that column grows when a delivery fails or its lease expires.
constexpr const char* kClaimSql =
    "WITH claimed AS (\n"
    "    SELECT id FROM tovik_jobs\n"
    "    WHERE queue = $1 AND status = 'available' AND available_at <= now()\n"
    "    ORDER BY available_at\n"
    "    FOR UPDATE SKIP LOCKED\n"
    "    LIMIT 1\n"
    ")\n"
    "UPDATE tovik_jobs j\n"
    "SET status = 'leased',\n"
    "    leased_until = now() + make_interval(secs => $2),\n"
    "    lease_token = gen_random_uuid(),\n"
    "    lease_secs = $2\n"
    "FROM claimed\n"
    "WHERE j.id = claimed.id\n"
    "RETURNING j.id AS \"id!\", j.queue AS \"queue!\", j.payload AS \"payload!\", j.attempts AS \"attempts!\",\n"
    "          j.max_attempts AS \"max_attempts!\", j.leased_until AS \"leased_until!\", j.lease_token AS \"lease_token!\"";

// The token condition stops a worker whose job was reclaimed and leased again from completing the
// new holder's delivery. The lease end is not tested, so an overdue lease that no reclaim has
// touched can still be acknowledged.
constexpr const char* kAckSql =
    "UPDATE tovik_jobs SET status = 'done', completed_at = now(), lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE id = $1 AND lease_token = $2 AND status = 'leased'";
// The row lock holds until the transaction ends, so no reclaim or other settlement can change the
// job between reading its counts and updating it. That is why the three nack updates below can
// select by id alone.
constexpr const char* kNackLockSql =
    "SELECT attempts AS \"attempts!\", max_attempts AS \"max_attempts!\"\n"
    "    FROM tovik_jobs\n"
    "    WHERE id = $1 AND lease_token = $2 AND status = 'leased'\n"
    "    FOR UPDATE";
constexpr const char* kNackRetrySql =
    "UPDATE tovik_jobs SET status = 'available', attempts = $2, available_at = now() + make_interval(secs => $3), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE id = $1";
// A dead job keeps its row: claims look for available jobs, and the sweep's purge deletes done
// ones.
constexpr const char* kNackDeadSql =
    "UPDATE tovik_jobs SET status = 'dead', attempts = $2, lease_token = NULL, leased_until = NULL, lease_secs = NULL "
    "WHERE id = $1";
constexpr const char* kNackRehomeSql =
    "UPDATE tovik_jobs SET queue = queue || '.dlq', status = 'available', attempts = 0, available_at = now(), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE id = $1";
// The new end counts from now, not from the old end: a 30-second lease renewed 20 seconds after
// the claim ends 50 seconds after it, not 60.
constexpr const char* kHeartbeatSql =
    "UPDATE tovik_jobs SET leased_until = now() + make_interval(secs => lease_secs) WHERE id = $1 AND lease_token = $2 "
    "AND status = 'leased' RETURNING id";
constexpr const char* kLeaseCheckSql = "SELECT EXISTS(SELECT 1 FROM tovik_jobs WHERE id = $1) AS \"exists!\"";
// An expired lease counts as visible even before a reclaim has changed its status, so the numbers
// do not depend on when the last reclaim ran. Done and dead jobs match none of the three filters.
constexpr const char* kDepthSql =
    "SELECT\n"
    "    count(*) FILTER (WHERE status = 'available' AND available_at <= now()\n"
    "                        OR status = 'leased'    AND leased_until <= now()) AS \"visible!\",\n"
    "    count(*) FILTER (WHERE status = 'leased'    AND leased_until > now()) AS \"in_flight!\",\n"
    "    count(*) FILTER (WHERE status = 'available' AND available_at > now()) AS \"delayed!\"\n"
    "FROM tovik_jobs\n"
    "WHERE queue = $1";

// The sweep: the same reclaim rules for every queue at once, between the purge and the slot clean-up.
constexpr const char* kSweepSql[] = {
    "DELETE FROM tovik_jobs WHERE status = 'done' AND completed_at <= now() - make_interval(secs => $1)",
    "UPDATE tovik_jobs SET status = 'dead', attempts = attempts + 1, lease_token = NULL, leased_until = NULL, "
    "lease_secs = NULL WHERE status = 'leased' AND leased_until <= now() AND attempts + 1 >= max_attempts AND queue "
    "LIKE '%.dlq'",
    "UPDATE tovik_jobs SET queue = queue || '.dlq', status = 'available', attempts = 0, available_at = now(), "
    "lease_token = NULL, leased_until = NULL, lease_secs = NULL WHERE status = 'leased' AND leased_until <= now() AND "
    "attempts + 1 >= max_attempts AND queue NOT LIKE '%.dlq'",
    "UPDATE tovik_jobs SET status = 'available', attempts = attempts + 1, available_at = now(), lease_token = NULL, "
    "leased_until = NULL, lease_secs = NULL WHERE status = 'leased' AND leased_until <= now() AND attempts + 1 < "
    "max_attempts",
    "DELETE FROM tovik_job_dedup WHERE expires_at <= now()",
};

pg::Uuid to_pg(const Uuid& u) { return pg::Uuid{u.bytes}; }
Uuid from_pg(const pg::Uuid& u) { return Uuid{u.bytes}; }

template <class T>
Result<T> db_error(DbFailure f) {
  return fail(map_db_error(std::move(f)));
}

// Reads the job by reference, so callers build the span before they move the job into the
// operation. When spans are disabled at compile time, the id is not formatted at all.
Span job_span(std::string_view name, const Job& job) {
  Span span = Span::info(name, kTarget);
  if constexpr (Span::enabled()) span.field("queue", job.queue).field("job.id", job.id.to_string());
  return span;
}

// Caps the count at the largest signed 32-bit value before the cast: 3000000000 becomes 2147483647
// instead of a negative number of attempts.
std::int32_t wire_count(std::uint32_t n) {
  constexpr auto kMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(n, kMax));
}

// The insert steps on the pool (each statement on a connection of its own) or on an open transaction.
template <class Runner>
class InsertSteps final : public queue::JobInsertSteps {
 public:
  // Apart from the SQL pointer, the arguments are kept as references and have to outlive every
  // step. In enqueue_tx they live in the coroutine frame, which lasts across the awaits.
  InsertSteps(Runner& runner, const char* sql, const JobId& id, const std::string& stored_queue, const Bytes& payload,
              const EnqueueOptions& options)
      : runner_(runner), sql_(sql), id_(id), stored_queue_(stored_queue), payload_(payload), options_(options) {}

  // True means this call stored the job; false means a job with this id was already there. Neither
  // is an error.
  asio::awaitable<DbResult<bool>> insert() override {
    pg::Params params{to_pg(id_), stored_queue_, payload_, static_cast<std::int32_t>(options_.max_attempts),
                      options_.delay.as_secs_f64()};
    auto row = co_await runner_.fetch_optional(sql_, std::move(params));
    if (!row) co_return db_fail(std::move(row).error());
    co_return row->has_value();
  }
  // Gives the stored queue name of the job that has this id, or none when there is no such row,
  // for instance because a sweep purged it after the insert met it.
  asio::awaitable<DbResult<std::optional<std::string>>> owner() override {
    pg::Params params{to_pg(id_)};
    auto row = co_await runner_.fetch_optional(kOwnerSql, std::move(params));
    if (!row) co_return db_fail(std::move(row).error());
    if (!*row) co_return std::optional<std::string>();
    // The row's type depends on Runner, so the template keyword is needed for the compiler to
    // parse the call.
    auto queue = (*row)->template get<std::string>(0);
    if (!queue) co_return db_fail(std::move(queue).error());
    co_return std::optional<std::string>(std::move(*queue));
  }

 private:
  Runner& runner_;
  const char* sql_;
  const JobId& id_;
  const std::string& stored_queue_;
  const Bytes& payload_;
  const EnqueueOptions& options_;
};

// Columns are read by position, so the indexes 0 to 6 have to follow the order of the claim's
// RETURNING list. The first column that fails to convert ends the read with its error. The stored
// attempts cover the earlier deliveries, so delivery_number derives the number of this one, and
// the namespace is removed from the queue name before the caller sees it.
Result<Job> job_of(const pg::Row& row, const std::string& ns) {
  auto id = row.get<pg::Uuid>(0);
  if (!id) return db_error<Job>(std::move(id).error());
  auto queue = row.get<std::string>(1);
  if (!queue) return db_error<Job>(std::move(queue).error());
  auto payload = row.get<pg::Bytea>(2);
  if (!payload) return db_error<Job>(std::move(payload).error());
  auto attempts = row.get<std::int32_t>(3);
  if (!attempts) return db_error<Job>(std::move(attempts).error());
  auto max_attempts = row.get<std::int32_t>(4);
  if (!max_attempts) return db_error<Job>(std::move(max_attempts).error());
  auto leased_until = row.get<pg::Timestamptz>(5);
  if (!leased_until) return db_error<Job>(std::move(leased_until).error());
  auto token = row.get<pg::Uuid>(6);
  if (!token) return db_error<Job>(std::move(token).error());
  return Job{from_pg(*id),
             strip_ns(ns, *queue),
             Bytes(std::move(payload->bytes)),
             queue::delivery_number(queue::stored_count(*attempts)),
             queue::stored_count(*max_attempts),
             WallTime(std::chrono::time_point_cast<WallTime::duration>(*leased_until)),
             from_pg(*token)};
}

}  // namespace

PostgresQueue::PostgresQueue(std::string ns, Duration dedup_window, Duration retention, DbPool pool)
    : ns_(std::move(ns)), dedup_window_(dedup_window), retention_(retention), pool_(std::move(pool)) {}

asio::awaitable<Result<JobId>> PostgresQueue::enqueue(std::string queue, Bytes payload, EnqueueOptions options) {
  Span span = Span::info("tovik.queue.enqueue", kTarget);
  if constexpr (Span::enabled()) span.field("queue", queue).field("payload_bytes", payload.size());
  return instrument_op<JobId>("queue", "enqueue", span, enqueue_tx(std::move(queue), std::move(payload), std::move(options)));
}

// Without a de-duplication id, the insert steps run straight on the pool. With one, the slot claim
// and the insert share a transaction, so a slot is not left pointing at a job that failed to be
// stored.
asio::awaitable<Result<JobId>> PostgresQueue::enqueue_tx(std::string queue, Bytes payload, EnqueueOptions options) {
  TOVIK_CO_TRY(queue::check_enqueue(queue, payload.size(), options));
  const std::string stored = ns_key(ns_, queue);
  // insert_job is also told whether the caller chose the id, since a conflict on a supplied id can
  // be a repeated enqueue, while a random one is not expected to collide.
  const JobId id = options.job_id ? *options.job_id : Uuid::random_v4();
  if (!options.dedup_id) {
    InsertSteps<const DbPool> steps(pool_, kInsertSql, id, stored, payload, options);
    auto stored_id = co_await queue::insert_job(steps, id, options.job_id.has_value(), stored);
    co_return stored_id;
  }
  // Declared before the transaction that runs on it, so on every early return the transaction is
  // destroyed first and the connection after it.
  auto conn = co_await pool_.acquire();
  if (!conn) co_return db_error<JobId>(std::move(conn).error());
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return db_error<JobId>(std::move(tx).error());
  pg::Params claim_params{stored, *options.dedup_id, to_pg(id), dedup_window_.as_secs_f64()};
  auto slot = co_await tx->fetch_one(kDedupClaimSql, std::move(claim_params));
  if (!slot) co_return db_error<JobId>(std::move(slot).error());
  auto holder = slot->get<pg::Uuid>(0);
  if (!holder) co_return db_error<JobId>(std::move(holder).error());
  auto claimed = slot->get<bool>(1);
  if (!claimed) co_return db_error<JobId>(std::move(claimed).error());
  // A live slot belongs to an earlier enqueue: the caller gets that job's id, and this payload is
  // not stored. The commit releases the slot's row lock.
  if (!*claimed) {
    auto done = co_await tx->commit();
    if (!done) co_return db_error<JobId>(std::move(done).error());
    co_return from_pg(*holder);
  }
  InsertSteps<pg::Transaction> steps(*tx, kTxInsertSql, id, stored, payload, options);
  auto stored_id = co_await queue::insert_job(steps, id, options.job_id.has_value(), stored);
  if (!stored_id) {
    // Undo the claim so the slot stays as it was; the connection is reusable again afterwards.
    auto undone = co_await tx->rollback();
    (void)undone;
    co_return stored_id;
  }
  // Slot and job become visible together. Until this point another enqueue with the same queue and
  // de-duplication id waits on the slot's row.
  auto done = co_await tx->commit();
  if (!done) co_return db_error<JobId>(std::move(done).error());
  co_return stored_id;
}

asio::awaitable<Result<std::optional<Job>>> PostgresQueue::dequeue(std::string queue, DequeueOptions options) {
  // Shortened before the span is filled in, so the recorded wait is the one actually used.
  options.wait = queue::shorten_wait(options.wait);
  Span span = Span::info("tovik.queue.dequeue", kTarget);
  if constexpr (Span::enabled()) {
    span.field("queue", queue)
        .field("wait_ms", options.wait.as_millis_saturating())
        .field("visibility_timeout_ms", options.visibility_timeout.as_millis_saturating());
  }
  return instrument_op<std::optional<Job>>("queue", "dequeue", span, dequeue_op(std::move(queue), options));
}

// Reclaims and claims once, then repeats the claim alone between sleeps until a job, an error, the
// deadline or a cancellation ends the wait.
asio::awaitable<Result<std::optional<Job>>> PostgresQueue::dequeue_op(std::string queue, DequeueOptions options) {
  using Out = std::optional<Job>;
  TOVIK_CO_TRY(queue::check_dequeue(queue, options));
  const std::string stored = ns_key(ns_, queue);
  const double visibility = options.visibility_timeout.as_secs_f64();
  auto first = co_await reclaim_and_claim(stored, visibility);
  // Dereferencing the result yields the optional, so this returns on an error or on a claimed job
  // and goes on to wait when nothing was due.
  if (!first || *first) co_return first;
  // The wait counts from the end of the reclaim: a reclaim stalled behind row locks must not use up
  // the caller's wait before the first poll.
  const auto deadline = std::chrono::steady_clock::now() + options.wait.to_chrono();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A wait of zero ends here on the first pass, after the one claim above and without a sleep.
    if (now >= deadline) co_return Out();
    // The sleep is cut to the time left, so the last claim falls at about the deadline. With 40 ms
    // left and a longer poll interval, it sleeps 40 ms, claims once more, and the next pass
    // returns none.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(queue::kPollInterval.to_chrono(), deadline - now));
    // as_tuple delivers a cancelled timer as an error code rather than an exception, so it can be
    // turned into an empty result below.
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    // Abandoned while sleeping: no connection is held and nothing was claimed.
    if (ec || state.cancelled() != asio::cancellation_type::none) co_return Out();
    pg::Params params{stored, visibility};
    // Polls do not reclaim: a lease that expires during this wait is left to another dequeue or
    // the sweep. A database error ends the wait instead of being retried.
    auto row = co_await pool_.fetch_optional(kClaimSql, std::move(params));
    if (!row) co_return db_error<Out>(std::move(row).error());
    if (*row) co_return job_from(**row);
  }
}

// The claim has to stay last in the batch. Its result is read from the back, and running after the
// reclaims lets it take a job they have just made available.
asio::awaitable<Result<std::optional<Job>>> PostgresQueue::reclaim_and_claim(std::string stored, double visibility) {
  using Out = std::optional<Job>;
  std::vector<pg::Statement> batch;
  for (const char* sql : reclaim_statements(stored)) batch.push_back(pg::Statement{sql, pg::Params{stored}});
  batch.push_back(pg::Statement{kClaimSql, pg::Params{stored, visibility}});
  auto ran = co_await pool_.run_each(std::move(batch));
  // This is a failure of the batch as a whole; the results of the single statements are checked
  // separately below.
  if (!ran) co_return db_error<Out>(std::move(ran).error());
  auto& claim = ran->back();
  // A job the claim took is handed out even when a reclaim statement failed: that statement changed
  // nothing, its expired leases stay for the next reclaim, and a job held back now would sit leased by
  // nobody until its own lease ran out.
  if (claim && !claim->empty()) co_return job_from((*claim)[0]);
  // The bound leaves out the claim's own result: with two reclaims and a claim, indexes 0 and 1
  // are checked. A failed reclaim is reported here because no job was obtained.
  for (std::size_t i = 0; i + 1 < ran->size(); ++i) {
    if (!(*ran)[i]) co_return db_error<Out>(std::move((*ran)[i]).error());
  }
  if (!claim) co_return db_error<Out>(std::move(claim).error());
  co_return Out();
}

Result<std::optional<Job>> PostgresQueue::job_from(const pg::Row& row) const {
  auto job = job_of(row, ns_);
  if (!job) return fail(std::move(job).error());
  return std::optional<Job>(std::move(*job));
}

asio::awaitable<Status> PostgresQueue::ack(Job job) {
  Span span = job_span("tovik.queue.ack", job);
  return instrument_op<void>("queue", "ack", span, ack_op(std::move(job)));
}

// Success means that the statement ran. A token that no longer matches changes no row, and the row
// count is not passed on to the caller.
asio::awaitable<Status> PostgresQueue::ack_op(Job job) {
  pg::Params params{to_pg(job.id), to_pg(job.lease_token)};
  auto done = co_await pool_.execute(kAckSql, std::move(params));
  if (!done) co_return db_error<void>(std::move(done).error());
  co_return Status{};
}

asio::awaitable<Status> PostgresQueue::nack(Job job, std::optional<Duration> retry_in) {
  Span span = job_span("tovik.queue.nack", job);
  return instrument_op<void>("queue", "nack", span, nack_op(std::move(job), retry_in));
}

// Locks the leased row, decides from its stored counts rather than from those in the caller's Job,
// and applies one update before committing. Checking retry_in first means a refused value takes no
// connection.
asio::awaitable<Status> PostgresQueue::nack_op(Job job, std::optional<Duration> retry_in) {
  TOVIK_CO_TRY(queue::check_retry_in(retry_in));
  const bool in_dead_letter_queue = queue::is_dead_letter_name(job.queue);
  auto conn = co_await pool_.acquire();
  if (!conn) co_return db_error<void>(std::move(conn).error());
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return db_error<void>(std::move(tx).error());
  pg::Params lock_params{to_pg(job.id), to_pg(job.lease_token)};
  auto row = co_await tx->fetch_optional(kNackLockSql, std::move(lock_params));
  if (!row) co_return db_error<void>(std::move(row).error());
  if (!*row) {
    // The transaction has to end before its connection returns to the pool. The outcome is ignored
    // because nothing was changed and the lease error is what the caller needs.
    auto undone = co_await tx->rollback();
    (void)undone;
    *conn = PooledConn();  // back to the pool before the next statement takes one
    Error lost = co_await check_lease(job.id);
    co_return fail(std::move(lost));
  }
  auto attempts = (*row)->get<std::int32_t>(0);
  if (!attempts) co_return db_error<void>(std::move(attempts).error());
  auto max_attempts = (*row)->get<std::int32_t>(1);
  if (!max_attempts) co_return db_error<void>(std::move(max_attempts).error());
  const std::uint32_t failed = queue::stored_count(*attempts);
  // Counts the delivery being given back as failed; Retry and Dead store this value as the new
  // attempts.
  const std::uint32_t next = queue::delivery_number(failed);
  DbResult<std::uint64_t> changed;
  // The shared rule picks one outcome from the failed count, the limit and the kind of queue. The
  // caller's retry_in matters in the Retry case alone: a re-homed job is due at once and a dead
  // one is not delivered again.
  switch (queue::after_failed_delivery(failed, queue::stored_count(*max_attempts), in_dead_letter_queue)) {
    case queue::FailedDelivery::Retry: {
      const Duration delay = queue::retry_delay(job.id, next, retry_in);
      pg::Params params{to_pg(job.id), wire_count(next), delay.as_secs_f64()};
      changed = co_await tx->execute(kNackRetrySql, std::move(params));
      break;
    }
    case queue::FailedDelivery::Dead: {
      pg::Params params{to_pg(job.id), wire_count(next)};
      changed = co_await tx->execute(kNackDeadSql, std::move(params));
      break;
    }
    case queue::FailedDelivery::Rehome: {
      pg::Params params{to_pg(job.id)};
      changed = co_await tx->execute(kNackRehomeSql, std::move(params));
      break;
    }
  }
  // One check serves all three cases, and returning here leaves the transaction uncommitted. The
  // row count needs no test, since this transaction already holds the lock on that row.
  if (!changed) co_return db_error<void>(std::move(changed).error());
  auto done = co_await tx->commit();
  if (!done) co_return db_error<void>(std::move(done).error());
  co_return Status{};
}

asio::awaitable<Status> PostgresQueue::heartbeat(Job job) {
  Span span = job_span("tovik.queue.heartbeat", job);
  return instrument_op<void>("queue", "heartbeat", span, heartbeat_op(std::move(job)));
}

// A returned row proves that the lease was renewed. No row means that the token holds no lease,
// and a second query finds out which error applies.
asio::awaitable<Status> PostgresQueue::heartbeat_op(Job job) {
  pg::Params params{to_pg(job.id), to_pg(job.lease_token)};
  auto row = co_await pool_.fetch_optional(kHeartbeatSql, std::move(params));
  if (!row) co_return db_error<void>(std::move(row).error());
  if (*row) co_return Status{};
  Error lost = co_await check_lease(job.id);
  co_return fail(std::move(lost));
}

// Gives back an error in every case, so callers use it after a lease lookup has missed. If this
// query itself fails, the database error takes the place of the lease answer.
asio::awaitable<Error> PostgresQueue::check_lease(JobId id) {
  pg::Params params{to_pg(id)};
  // SELECT EXISTS yields exactly one row whether or not the job is there, so fetch_one fits and
  // the answer is in the value.
  auto row = co_await pool_.fetch_one(kLeaseCheckSql, std::move(params));
  if (!row) co_return map_db_error(std::move(row).error());
  auto exists = row->get<bool>(0);
  if (!exists) co_return map_db_error(std::move(exists).error());
  co_return *exists ? queue::lease_lost() : Error::not_found();
}

asio::awaitable<Result<QueueDepth>> PostgresQueue::depth(std::string queue) {
  Span span = Span::info("tovik.queue.depth", kTarget);
  if constexpr (Span::enabled()) span.field("queue", queue);
  return instrument_op<QueueDepth>("queue", "depth", span, depth_op(std::move(queue)));
}

// Dead-letter names are allowed here, unlike in an ordinary source-name check, so their backlog
// can be measured as well.
asio::awaitable<Result<QueueDepth>> PostgresQueue::depth_op(std::string queue) {
  TOVIK_CO_TRY(queue::validate_queue_name(queue, true));
  pg::Params params{ns_key(ns_, queue)};
  // An aggregate without GROUP BY returns one row even when nothing matches, so an unknown or
  // empty queue reports three zeros rather than an error.
  auto row = co_await pool_.fetch_one(kDepthSql, std::move(params));
  if (!row) co_return db_error<QueueDepth>(std::move(row).error());
  std::uint64_t counts[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto n = row->get<std::int64_t>(i);
    if (!n) co_return db_error<QueueDepth>(std::move(n).error());
    // The columns are signed and the result is not; clamping keeps a negative value from turning
    // into a huge count.
    counts[i] = *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
  }
  co_return QueueDepth{counts[0], counts[1], counts[2]};
}

// Each statement runs by itself on the pool, so work done before a failure stays done and the next
// sweep can simply start over. A lease handled by one reclaim statement is no longer leased, so
// the later ones do not count it a second time.
asio::awaitable<Status> PostgresQueue::sweep() {
  for (const char* sql : kSweepSql) {
    pg::Params params;
    // The purge is recognised by its address as the first array entry, and it alone takes a
    // parameter. Reordering the array would bind the retention to the wrong statement.
    if (sql == kSweepSql[0]) params.emplace_back(retention_.as_secs_f64());
    auto done = co_await pool_.execute(sql, std::move(params));
    if (!done) co_return fail(map_db_error(std::move(done).error()));
  }
  co_return Status{};
}

}  // namespace tovik
