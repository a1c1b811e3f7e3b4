#include "migrate/migrate.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "migrate/migration_history.hpp"
#include "migrate/migration_texts.hpp"
#include "rt/cancelled.hpp"

namespace tovik::migrate {
namespace {

using asio::experimental::as_tuple;

Error cancelled_error() { return map_db_error(DbFailure::other("operation cancelled")); }

// The lock connection while the session may hold the advisory lock. Unless the unlock was confirmed,
// the connection is closed rather than pooled: an idle pooled session holding the lock would block
// every later migration run against this database until it happened to be closed.
class LockConnection {
 public:
  explicit LockConnection(PooledConn conn) : conn_(std::move(conn)) {}
  LockConnection(const LockConnection&) = delete;
  LockConnection& operator=(const LockConnection&) = delete;
  ~LockConnection() {
    if (may_hold_lock_) conn_.discard();
  }

  pg::Connection& connection() { return *conn_; }
  void mark_locked() { may_hold_lock_ = true; }
  // The server answered the unlock with true: the session holds nothing and can be pooled again.
  void mark_unlocked() { may_hold_lock_ = false; }

 private:
  PooledConn conn_;
  bool may_hold_lock_ = false;
};

asio::awaitable<DbResult<bool>> try_lock(pg::Connection& conn) {
  auto row = co_await conn.fetch_one("SELECT pg_try_advisory_lock($1)", bind_migration_lock_key());
  if (!row) co_return db_fail(std::move(row).error());
  co_return row->get<bool>(0);
}

asio::awaitable<DbResult<bool>> unlock(pg::Connection& conn) {
  auto row = co_await conn.fetch_one("SELECT pg_advisory_unlock($1)", bind_migration_lock_key());
  if (!row) co_return db_fail(std::move(row).error());
  co_return row->get<bool>(0);
}

// Asks for the lock until it is granted or the wait limit has passed. On success `lock` holds it.
asio::awaitable<Status> acquire_migration_lock(const MigrationLockWait& wait, LockConnection& lock,
                                               MigrationReport& report) {
  const auto deadline = saturating_add(std::chrono::steady_clock::now(), wait.wait_limit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    ++report.lock_attempts;
    // Marked before asking: a reply lost after the server granted the lock must not let the session
    // go back to the pool.
    lock.mark_locked();
    auto granted = co_await try_lock(lock.connection());
    if (!granted) co_return fail(map_db_error(std::move(granted).error()));
    if (*granted) co_return Status{};
    lock.mark_unlocked();
    if (std::chrono::steady_clock::now() >= deadline) co_return fail(lock_wait_timeout_error(wait.wait_limit));
    timer.expires_after(wait.poll_interval.to_chrono());
    auto [ec] = co_await timer.async_wait(as_tuple(asio::use_awaitable));
    if (ec) co_return fail(cancelled_error());
    if (co_await rt::cancelled()) co_return fail(cancelled_error());
  }
}

// Runs every statement of `sql` that is not comment-only, one query each.
asio::awaitable<DbStatus> run_statements(pg::Connection& conn, std::string_view sql) {
  for (auto& statement : split_statements(sql)) {
    if (is_comment_only(statement)) continue;
    auto done = co_await conn.execute(std::move(statement));
    if (!done) co_return db_fail(std::move(done).error());
  }
  co_return DbStatus{};
}

asio::awaitable<Status> ensure_tracking_table(const DbPool& pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return fail(map_db_error(std::move(conn).error()));
  auto done = co_await run_statements(**conn, kTrackingTableSql);
  if (!done) co_return fail(map_db_error(std::move(done).error()));
  co_return Status{};
}

asio::awaitable<Result<MigrationHistory>> read_history(const DbPool& pool) {
  auto rows = co_await pool.query("SELECT version, checksum FROM tovik_system_migrations");
  if (!rows) co_return fail(map_db_error(std::move(rows).error()));
  MigrationHistory history;
  for (const pg::Row row : *rows) {
    auto version = row.get<std::string>(0);
    if (!version) co_return fail(map_db_error(std::move(version).error()));
    auto checksum = row.get<std::string>(1);
    if (!checksum) co_return fail(map_db_error(std::move(checksum).error()));
    history.emplace(std::move(*version), std::move(*checksum));
  }
  co_return history;
}

// Everything that runs while the lock is held.
asio::awaitable<Status> migrate_locked(const DbPool& pool, const std::vector<Migration>& migrations,
                                       MigrationReport& report) {
  TOVIK_CO_TRY(co_await ensure_tracking_table(pool));
  TOVIK_CO_ASSIGN_OR_RETURN(const MigrationHistory history, co_await read_history(pool));
  const MigrationPlan plan = plan_migrations(migrations, history);
  for (const Migration* m : plan.apply) {
    TOVIK_CO_TRY(co_await apply_migration(pool, *m));
    report.applied.push_back(m->version);
  }
  if (plan.refusal) co_return fail(*plan.refusal);
  co_return Status{};
}

Error statement_error(const Migration& m, const DbFailure& failure) {
  return migration_failed_error(m.version, migration_error_text(failure));
}

constexpr std::array<const char*, 2> kTransactionSettings = {"SET LOCAL lock_timeout = '5s'",
                                                              "SET LOCAL statement_timeout = '5min'"};
constexpr std::array<const char*, 2> kSessionSettings = {"SET lock_timeout = '5s'", "SET statement_timeout = '30min'"};
const char* const kRecordSql = "INSERT INTO tovik_system_migrations (version, checksum) VALUES ($1, $2)";

// Built outside the coroutines: g++ 12 miscompiles a braced list inside a co_await expression.
pg::Params record_params(const Migration& m, std::string checksum) {
  pg::Params params;
  params.emplace_back(m.version);
  params.emplace_back(std::move(checksum));
  return params;
}

asio::awaitable<Status> apply_in_transaction(const DbPool& pool, const Migration& m, std::string checksum) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return fail(map_db_error(std::move(conn).error()));
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return fail(map_db_error(std::move(tx).error()));

  // Any early return drops the guard with the transaction open; the connection then rolls back, and
  // the pool closes it rather than reuse it. Roll back explicitly so the connection stays usable.
  Status outcome;
  for (const char* set : kTransactionSettings) {
    auto done = co_await tx->execute(set);
    if (!done) {
      outcome = fail(map_db_error(std::move(done).error()));
      break;
    }
  }
  if (outcome) {
    for (auto& statement : split_statements(m.sql)) {
      if (is_comment_only(statement)) continue;
      auto done = co_await tx->execute(std::move(statement));
      if (!done) {
        outcome = fail(statement_error(m, done.error()));
        break;
      }
    }
  }
  if (outcome) {
    auto recorded = co_await tx->execute(kRecordSql, record_params(m, std::move(checksum)));
    if (!recorded) outcome = fail(map_db_error(std::move(recorded).error()));
  }
  if (!outcome) {
    (void)co_await tx->rollback();
    co_return outcome;
  }
  auto committed = co_await tx->commit();
  if (!committed) co_return fail(map_db_error(std::move(committed).error()));
  co_return Status{};
}

asio::awaitable<Status> apply_outside_transaction(const DbPool& pool, const Migration& m, std::string checksum) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return fail(map_db_error(std::move(conn).error()));
  pg::Connection& c = **conn;
  for (const char* set : kSessionSettings) {
    auto done = co_await c.execute(set);
    if (!done) {
      // The session may keep one of the two settings: it must not serve anyone else.
      conn->discard();
      co_return fail(map_db_error(std::move(done).error()));
    }
  }
  Status outcome;
  for (auto& statement : split_statements(m.sql)) {
    if (is_comment_only(statement)) continue;
    auto done = co_await c.execute(std::move(statement));
    if (!done) {
      outcome = fail(statement_error(m, done.error()));
      break;
    }
  }
  if (outcome) {
    auto recorded = co_await c.execute(kRecordSql, record_params(m, std::move(checksum)));
    if (!recorded) outcome = fail(map_db_error(std::move(recorded).error()));
  }
  const auto reset_timeout = co_await c.execute("RESET statement_timeout");
  const auto reset_lock = co_await c.execute("RESET lock_timeout");
  // A session still carrying the 30-minute statement limit must not go back to the pool.
  if (!reset_timeout || !reset_lock) conn->discard();
  co_return outcome;
}

}  // namespace

std::string migration_error_text(const DbFailure& failure) {
  if (failure.kind() == DbFailure::Kind::Server) return failure.message();
  return failure.describe();
}

pg::Params bind_migration_lock_key() { return {kMigrationLockKey}; }

asio::awaitable<Status> apply_migration(DbPool pool, Migration migration) {
  std::string checksum = migration.checksum();
  if (migration.transactional) co_return co_await apply_in_transaction(pool, migration, std::move(checksum));
  co_return co_await apply_outside_transaction(pool, migration, std::move(checksum));
}

asio::awaitable<Status> run_migrations(MigrationLockWait wait) {
  auto report = co_await detail::run_migrations_with(std::move(wait), {});
  if (!report) co_return fail(std::move(report).error());
  co_return Status{};
}

namespace detail {

asio::awaitable<Result<MigrationReport>> run_migrations_with(MigrationLockWait wait, MigrationRunOptions options) {
  const std::vector<Migration>& migrations = options.migrations ? *options.migrations : builtin_migrations();
  MigrationReport report;

  auto conn = co_await wait.pool.acquire();
  if (!conn) co_return fail(map_db_error(std::move(conn).error()));
  LockConnection lock(std::move(*conn));
  TOVIK_CO_TRY(co_await acquire_migration_lock(wait, lock, report));

  const Status outcome = co_await migrate_locked(wait.pool, migrations, report);

  // The unlock's failure is not the run's: only whether the session may be pooled again depends on it.
  DbResult<bool> unlocked = false;
  if (options.unlock) {
    unlocked = co_await options.unlock(lock.connection());
  } else {
    unlocked = co_await unlock(lock.connection());
  }
  if (unlocked && *unlocked) lock.mark_unlocked();

  if (!outcome) co_return fail(outcome.error());
  co_return report;
}

}  // namespace detail
}  // namespace tovik::migrate
