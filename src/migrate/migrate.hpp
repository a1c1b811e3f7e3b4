#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "pg/db_failure.hpp"
#include "migrate/migration.hpp"
#include "pg/pool.hpp"
#include "util/duration.hpp"

// The migration runner: brings a database's tovik_* schema up to date with the built-in migrations,
// exactly once per database however many processes start at the same time.
//
// Processes are serialised by a session advisory lock held on one pooled connection while other
// connections of the same pool run the SQL, so a run needs two connections of its pool at once.
namespace tovik::migrate {

// The advisory lock's key: the ASCII codes of "TOVIK" in the five low-order bytes.
inline constexpr std::int64_t kMigrationLockKey = 362108307787;

// How one run waits for the lock.
struct MigrationLockWait {
  // The database's pool; a clone is kept for the run.
  DbPool pool;
  // How long to keep asking for the lock, counted from when the lock connection was obtained.
  Duration wait_limit = Duration::from_secs(300);
  // The pause between two attempts; the wait sleeps on a runtime timer and blocks no thread.
  Duration poll_interval = Duration::from_secs(2);
  // Kept for the caller's settings; nothing is reported while waiting.
  Duration progress_interval = Duration::from_secs(30);
};

// Takes the advisory lock, creates the tracking table tovik_system_migrations, refuses a history it
// does not recognise, verifies every recorded migration's checksum and applies the others in order,
// then releases the lock.
//
// Errors:
//   Config "timed out after {limit} waiting for the migration advisory lock, ..." when the lock is
//     still held elsewhere at the deadline;
//   Config "database has migration(s) this binary does not know about: [...]. ..." for recorded
//     versions this build does not contain (nothing is verified or applied then);
//   Config "migration '{}' has changed since it was applied (recorded {}, now {}). ..." for a
//     recorded checksum that differs from the built-in text's (earlier migrations may have been applied);
//   Config "migration '{}' failed: {}" when the server refuses a migration's statement;
//   Unavailable / Backend through map_db_error for every other database failure.
// Migrations applied before a failure stay applied and recorded.
//
// The lock connection goes back to the pool only after the server confirmed the unlock; when the
// unlock fails or answers false, or the run ends any other way while the lock is held (cancellation,
// an exception), the connection is closed, which ends its session and so releases the lock.
//
// Cancellation: stops at the next wait; the result is then a Backend error.
asio::awaitable<Status> run_migrations(MigrationLockWait wait);

// Applies one migration and records it with its checksum. A transactional migration runs with its
// tracking row in one transaction under "SET LOCAL lock_timeout = '5s'" and "statement_timeout =
// '5min'"; any failure rolls all of it back. A non-transactional one runs each statement by itself
// under session settings of 5s / 30min that are reset afterwards; its tracking row is written only
// when every statement succeeded. Errors: Config "migration '{}' failed: {}" for a statement;
// map_db_error for taking the connection, BEGIN, SET, the INSERT and COMMIT.
asio::awaitable<Status> apply_migration(DbPool pool, Migration migration);

// The server's primary message of a server error (no SQLSTATE, detail or hint); the client's own
// description of any other failure.
std::string migration_error_text(const DbFailure& failure);

// kMigrationLockKey as the one int8 parameter of the lock and unlock queries.
pg::Params bind_migration_lock_key();

// What a run did; for tests and tools.
struct MigrationReport {
  // The versions this run applied, in order.
  std::vector<std::string> applied;
  // How many times the lock was asked for.
  std::uint32_t lock_attempts = 0;
};

namespace detail {

// Seams for tests: another list of migrations, and a replacement of the unlock query.
struct MigrationRunOptions {
  // The built-in list when empty.
  std::optional<std::vector<Migration>> migrations;
  // Runs the unlock on the lock connection; answers the server's boolean. The real query when empty.
  std::function<asio::awaitable<DbResult<bool>>(pg::Connection&)> unlock;
};

asio::awaitable<Result<MigrationReport>> run_migrations_with(MigrationLockWait wait, MigrationRunOptions options);

}  // namespace detail
}  // namespace tovik::migrate
