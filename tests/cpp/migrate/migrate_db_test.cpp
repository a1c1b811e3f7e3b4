/*
 * Runs the migration runner against a scratch database per test. The resulting schema is read from
 * the server's catalog as text and compared with the full listings below, while the tracking table
 * shows which migrations were recorded. Other tests tamper with that table, add failing
 * migrations, or hold the advisory lock from another session to see how the runner waits, gives up
 * or is cancelled. Where sharing the lock between processes matters, children started from this
 * same binary take part.
 */
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys.hpp"
#include "migrate_child.hpp"
#include "migrate/migrate.hpp"
#include "migrate/migration_texts.hpp"
#include "rt/spawn.hpp"
#include "scratch_db.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace tovik::migrate {
namespace {

using test::exec;
using test::query_text;
using test::run;

// Every column of every tovik_* table as the catalog has it: type, nullability, default, collation.
constexpr const char* kColumnsSql = R"sql(
SELECT string_agg(format('%s.%s %s%s%s%s', c.relname, a.attname, format_type(a.atttypid, a.atttypmod),
                         CASE WHEN a.attnotnull THEN ' not null' ELSE '' END,
                         COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), ''),
                         CASE WHEN a.attcollation <> t.typcollation THEN ' collate ' || co.collname ELSE '' END),
                  E'\n' ORDER BY c.relname, a.attnum)
FROM pg_class c
JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = current_schema()
JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped
JOIN pg_type t ON t.oid = a.atttypid
LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum
LEFT JOIN pg_collation co ON co.oid = a.attcollation
WHERE c.relkind = 'r' AND c.relname LIKE 'tovik\_%'
)sql";

// Includes the indexes that stand behind primary keys and unique constraints. The backslash makes
// the underscore literal, as it would otherwise match any character.
constexpr const char* kIndexesSql = R"sql(
SELECT string_agg(pg_get_indexdef(i.indexrelid), E'\n' ORDER BY ic.relname)
FROM pg_index i
JOIN pg_class ic ON ic.oid = i.indexrelid
JOIN pg_class tc ON tc.oid = i.indrelid
WHERE tc.relname LIKE 'tovik\_%'
)sql";

// The kinds are listed one by one because newer servers also keep NOT NULL as constraints here,
// which would make the text depend on the server. Nullability is covered by the column listing
// instead.
constexpr const char* kConstraintsSql = R"sql(
SELECT string_agg(format('%s %s', conname, pg_get_constraintdef(oid)), E'\n' ORDER BY conname)
FROM pg_constraint
WHERE conrelid::regclass::text LIKE 'tovik\_%' AND contype IN ('p', 'u', 'c', 'f', 'x')
)sql";

// pg_locks shows the whole server, so the count is limited to this database; locks taken by tests
// in other databases must not disturb it.
constexpr const char* kAdvisoryLocksSql =
    "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// Must match the query's output to the letter: tables by name, columns in table order, no newline
// at the end. A collation appears only where it differs from the type's default, which here means
// the key columns of tovik_blobs, tovik_fs_blobs and tovik_kv. A migration that changes a table
// needs its lines changed here too.
const std::string kExpectedColumns = R"(tovik_api_keys.id text not null
tovik_api_keys.key_hash text not null
tovik_api_keys.owner_id text not null
tovik_api_keys.label text not null
tovik_api_keys.created_at timestamp with time zone not null default now()
tovik_api_keys.app text not null default ''::text
tovik_blobs.key text not null collate C
tovik_blobs.data bytea not null
tovik_blobs.content_type text not null
tovik_blobs.etag text not null
tovik_blobs.metadata jsonb not null default '{}'::jsonb
tovik_blobs.size bigint not null
tovik_blobs.last_modified timestamp with time zone not null default now()
tovik_config.key text not null
tovik_config.value text not null
tovik_flags.key text not null
tovik_flags.rule jsonb not null
tovik_fs_blobs.key text not null collate C
tovik_fs_blobs.data_ref text not null
tovik_fs_blobs.content_type text not null
tovik_fs_blobs.etag text not null
tovik_fs_blobs.metadata jsonb not null default '{}'::jsonb
tovik_fs_blobs.size bigint not null
tovik_fs_blobs.last_modified timestamp with time zone not null default now()
tovik_job_dedup.queue text not null
tovik_job_dedup.dedup_id text not null
tovik_job_dedup.job_id uuid not null
tovik_job_dedup.expires_at timestamp with time zone not null
tovik_jobs.id uuid not null default gen_random_uuid()
tovik_jobs.queue text not null
tovik_jobs.payload bytea not null
tovik_jobs.status text not null default 'available'::text
tovik_jobs.attempts integer not null default 0
tovik_jobs.max_attempts integer not null
tovik_jobs.available_at timestamp with time zone not null default now()
tovik_jobs.leased_until timestamp with time zone
tovik_jobs.lease_token uuid
tovik_jobs.lease_secs double precision
tovik_jobs.enqueued_at timestamp with time zone not null default now()
tovik_jobs.completed_at timestamp with time zone
tovik_kv.key text not null collate C
tovik_kv.value bytea not null
tovik_kv.expires_at timestamp with time zone
tovik_ratelimit.bucket text not null
tovik_ratelimit.subject text not null
tovik_ratelimit.tokens double precision
tovik_ratelimit.window_start double precision
tovik_ratelimit.cur_count integer
tovik_ratelimit.prev_count integer
tovik_ratelimit.updated_at timestamp with time zone not null default now()
tovik_schedules.name text not null
tovik_schedules.kind text not null
tovik_schedules.cron_expr text
tovik_schedules.target_queue text not null
tovik_schedules.payload bytea not null
tovik_schedules.job_id uuid
tovik_schedules.next_run timestamp with time zone not null
tovik_schedules.last_run timestamp with time zone
tovik_schedules.created_at timestamp with time zone not null default now()
tovik_schedules.app text not null default ''::text
tovik_schedules.max_attempts integer
tovik_sessions.token_hash text not null
tovik_sessions.user_id text not null
tovik_sessions.idle_secs double precision not null
tovik_sessions.created_at timestamp with time zone not null default now()
tovik_sessions.idle_deadline timestamp with time zone not null
tovik_sessions.abs_deadline timestamp with time zone not null
tovik_sessions.app text not null default ''::text
tovik_system_migrations.version character varying(255) not null
tovik_system_migrations.applied_at timestamp with time zone not null default now()
tovik_system_migrations.checksum character varying(64) not null)";

// Written the way the server prints definitions, with the schema name, the access method and the
// conditions of partial indexes spelled out. Ordered by index name, not by table.
const std::string kExpectedIndexes = R"(CREATE UNIQUE INDEX tovik_api_keys_key_hash_key ON public.tovik_api_keys USING btree (key_hash)
CREATE INDEX tovik_api_keys_owner_idx ON public.tovik_api_keys USING btree (owner_id)
CREATE UNIQUE INDEX tovik_api_keys_pkey ON public.tovik_api_keys USING btree (id)
CREATE UNIQUE INDEX tovik_blobs_pkey ON public.tovik_blobs USING btree (key)
CREATE UNIQUE INDEX tovik_config_pkey ON public.tovik_config USING btree (key)
CREATE UNIQUE INDEX tovik_flags_pkey ON public.tovik_flags USING btree (key)
CREATE UNIQUE INDEX tovik_fs_blobs_pkey ON public.tovik_fs_blobs USING btree (key)
CREATE INDEX tovik_job_dedup_expires_idx ON public.tovik_job_dedup USING btree (expires_at)
CREATE UNIQUE INDEX tovik_job_dedup_pkey ON public.tovik_job_dedup USING btree (queue, dedup_id)
CREATE INDEX tovik_jobs_claim_idx ON public.tovik_jobs USING btree (queue, available_at) WHERE (status = 'available'::text)
CREATE INDEX tovik_jobs_depth_idx ON public.tovik_jobs USING btree (queue, status)
CREATE INDEX tovik_jobs_done_idx ON public.tovik_jobs USING btree (completed_at) WHERE (status = 'done'::text)
CREATE INDEX tovik_jobs_leased_idx ON public.tovik_jobs USING btree (leased_until) WHERE (status = 'leased'::text)
CREATE UNIQUE INDEX tovik_jobs_pkey ON public.tovik_jobs USING btree (id)
CREATE INDEX tovik_kv_expires_at_idx ON public.tovik_kv USING btree (expires_at) WHERE (expires_at IS NOT NULL)
CREATE UNIQUE INDEX tovik_kv_pkey ON public.tovik_kv USING btree (key)
CREATE UNIQUE INDEX tovik_ratelimit_pkey ON public.tovik_ratelimit USING btree (bucket, subject)
CREATE INDEX tovik_ratelimit_updated_idx ON public.tovik_ratelimit USING btree (updated_at)
CREATE INDEX tovik_schedules_due_idx ON public.tovik_schedules USING btree (next_run)
CREATE UNIQUE INDEX tovik_schedules_pkey ON public.tovik_schedules USING btree (name, app)
CREATE INDEX tovik_sessions_expiry_idx ON public.tovik_sessions USING btree (idle_deadline)
CREATE UNIQUE INDEX tovik_sessions_pkey ON public.tovik_sessions USING btree (token_hash)
CREATE INDEX tovik_sessions_user_idx ON public.tovik_sessions USING btree (user_id)
CREATE UNIQUE INDEX tovik_system_migrations_pkey ON public.tovik_system_migrations USING btree (version))";

// The conditions are in the server's own rendering, so a CHECK on a list of values reads as ANY
// (ARRAY[...]).
const std::string kExpectedConstraints = R"(tovik_api_keys_key_hash_key UNIQUE (key_hash)
tovik_api_keys_pkey PRIMARY KEY (id)
tovik_blobs_pkey PRIMARY KEY (key)
tovik_config_pkey PRIMARY KEY (key)
tovik_flags_pkey PRIMARY KEY (key)
tovik_fs_blobs_pkey PRIMARY KEY (key)
tovik_job_dedup_pkey PRIMARY KEY (queue, dedup_id)
tovik_jobs_pkey PRIMARY KEY (id)
tovik_jobs_status_ck CHECK ((status = ANY (ARRAY['available'::text, 'leased'::text, 'done'::text, 'dead'::text])))
tovik_kv_pkey PRIMARY KEY (key)
tovik_ratelimit_pkey PRIMARY KEY (bucket, subject)
tovik_schedules_kind_ck CHECK ((kind = ANY (ARRAY['cron'::text, 'at'::text])))
tovik_schedules_pkey PRIMARY KEY (name, app)
tovik_sessions_pkey PRIMARY KEY (token_hash)
tovik_system_migrations_pkey PRIMARY KEY (version))";

// Worked out here from the migration text, not read back from the table, so that the tests notice
// a change in how the runner computes it. Blanks around the text do not count; any change within
// it does.
std::string expected_checksum(std::string_view text) { return sha256_hex(trim_unicode_whitespace(text)); }

// A fresh database of its own per test, and a pool on it.
class MigrateDb : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(server_url);
    auto db = test::ScratchDb::create(server_url);
    ASSERT_OK(db);
    db_ = std::make_unique<test::ScratchDb>(std::move(*db));
    auto pool = run(connect_pool(test::pool_settings(db_->url())));
    ASSERT_OK(pool);
    pool_ = *pool;
  }
  // The connections are given up before the database, because PostgreSQL refuses a plain DROP
  // DATABASE while sessions are open on it.
  void TearDown() override {
    pool_ = DbPool();
    db_.reset();
  }

  // Each call gives a fresh value that a test may change. The short poll interval keeps the tests
  // quick; the wait limit stays at its default.
  MigrationLockWait lock_wait() const {
    MigrationLockWait wait;
    wait.pool = pool_;
    wait.poll_interval = Duration::from_millis(20);
    return wait;
  }
  // Goes through the inner entry point, which accepts other migrations or another unlock and
  // answers with a report. Default options run the built-in migrations.
  Result<MigrationReport> migrate(detail::MigrationRunOptions options = {}) const {
    return run(detail::run_migrations_with(lock_wait(), std::move(options)));
  }
  // One line per version with its checksum. A missing or empty table gives an empty string.
  std::string tracking_rows() const {
    return query_text(pool_, "SELECT string_agg(version || ' ' || checksum, E'\\n' ORDER BY version) "
                             "FROM tovik_system_migrations").value_or("");
  }
  // to_regclass answers NULL for an unknown name instead of raising an error, so no value means no
  // such relation. It finds indexes as well as tables.
  bool table_exists(const std::string& name) const {
    return query_text(pool_, "SELECT to_regclass('" + name + "')::text").has_value();
  }
  // Holds the migration lock on a session of its own until released or dropped.
  PooledConn hold_lock() const {
    auto conn = run(pool_.acquire());
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    // Uses the runner's own key, so the two really exclude each other. The connection comes from
    // the fixture's pool and is missing there for as long as the caller keeps it.
    auto locked = run((*conn)->fetch_one("SELECT pg_advisory_lock($1)", bind_migration_lock_key()));
    EXPECT_TRUE(locked.has_value());
    return std::move(*conn);
  }
  // Has to be given the connection that hold_lock returned, since a session's advisory lock can be
  // released only from that session.
  static void release_lock(PooledConn& holder) {
    auto unlocked = run(holder->fetch_one("SELECT pg_advisory_unlock($1)", bind_migration_lock_key()));
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error().describe();
  }
  // Waits (bounded) until `sql` answers `want`.
  bool eventually(const std::string& sql, const std::string& want) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // A query that fails or answers NULL counts as an empty string and is simply tried again
      // after 20 ms, until 30 s have passed.
      if (query_text(pool_, sql).value_or("") == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<test::ScratchDb> db_;
  DbPool pool_;
};

TEST_F(MigrateDb, FreshDatabaseGetsTheSchemaThenOnlyVerifies) {
  auto first = migrate();
  ASSERT_OK(first);
  EXPECT_EQ(first->applied, (std::vector<std::string>{"v001_schema", "v002_drop_backoff"}));

  EXPECT_EQ(query_text(pool_, kColumnsSql).value_or(""), kExpectedColumns);
  EXPECT_EQ(query_text(pool_, kIndexesSql).value_or(""), kExpectedIndexes);
  EXPECT_EQ(query_text(pool_, kConstraintsSql).value_or(""), kExpectedConstraints);
  // The runner must record the versions in order, each with the checksum of its own text.
  const std::string rows = "v001_schema " + expected_checksum(kMigrationV001Schema) + "\nv002_drop_backoff " +
                           expected_checksum(kMigrationV002DropBackoff);
  EXPECT_EQ(tracking_rows(), rows);
  EXPECT_EQ(query_text(pool_, kAdvisoryLocksSql), "0") << "the lock is released";

  // Rows written again would carry the same versions and checksums, so the times are kept to show
  // that the second run left them alone.
  const auto applied_at = query_text(pool_, "SELECT string_agg(applied_at::text, ',' ORDER BY version) FROM tovik_system_migrations");
  auto second = migrate();
  ASSERT_OK(second);
  EXPECT_TRUE(second->applied.empty());
  EXPECT_EQ(tracking_rows(), rows);
  EXPECT_EQ(query_text(pool_, "SELECT string_agg(applied_at::text, ',' ORDER BY version) FROM tovik_system_migrations"),
            applied_at);
  // The public entry point, which gives a status and no report, must accept an up-to-date database
  // too.
  EXPECT_OK(run(run_migrations(lock_wait())));
}

TEST_F(MigrateDb, SchemaMigrationToleratesExistingObjects) {
  // Objects made by hand before the library first ran, as the IF NOT EXISTS clauses allow.
  exec(pool_, "CREATE TABLE tovik_kv (key TEXT COLLATE \"C\" PRIMARY KEY, value BYTEA NOT NULL, expires_at TIMESTAMPTZ)");
  auto report = migrate();
  ASSERT_OK(report);
  // A table that was already there does not make its migration count as applied: both are run and
  // recorded, and the listing below shows that the rest of the schema was filled in around it.
  EXPECT_EQ(report->applied.size(), 2u);
  EXPECT_EQ(query_text(pool_, kColumnsSql).value_or(""), kExpectedColumns);
}

// Each case spoils the recorded history in one way and expects a refusal that names the problem,
// changes nothing and leaves the lock free.
TEST_F(MigrateDb, RefusesAHistoryItDoesNotRecognise) {
  ASSERT_OK(migrate());
  const std::string v001 = expected_checksum(kMigrationV001Schema);
  const std::string v002 = expected_checksum(kMigrationV002DropBackoff);
  // The same digits in capitals must be refused, as the comparison is exact.
  std::string v002_upper = v002;
  for (char& c : v002_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string changed_tail =
      "). Migrations are immutable once applied. Revert the file or add a new migration.";
  // In the last case a known migration has a wrong checksum as well, yet the expected message is
  // about the unknown versions, so those must be looked for first. Byte order puts V003_upper
  // before v003_next because capital letters come before small ones.
  const struct {
    const char* name;
    std::string tamper;
    std::string message;
  } cases[] = {
      {"checksum in upper case",
       "UPDATE tovik_system_migrations SET checksum = upper(checksum) WHERE version = 'v002_drop_backoff'",
       "configuration error: migration 'v002_drop_backoff' has changed since it was applied (recorded " + v002_upper +
           ", now " + v002 + changed_tail},
      // v002 would fail if it were applied again: the walk must stop at v001.
      {"first one changed, second unrecorded",
       "UPDATE tovik_system_migrations SET checksum = repeat('0', 64) WHERE version = 'v001_schema';"
       "DELETE FROM tovik_system_migrations WHERE version = 'v002_drop_backoff'",
       "configuration error: migration 'v001_schema' has changed since it was applied (recorded " +
           std::string(64, '0') + ", now " + v001 + changed_tail},
      {"unknown versions, listed in byte order",
       "INSERT INTO tovik_system_migrations (version, checksum) VALUES ('v010_later', 'x'), ('V003_upper', 'y'),"
       " ('v003_next', 'z');"
       "UPDATE tovik_system_migrations SET checksum = 'bad' WHERE version = 'v001_schema'",
       "configuration error: database has migration(s) this binary does not know about: [V003_upper, v003_next, "
       "v010_later]. Refusing to start. The schema is ahead of this binary; deploy the latest version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may hold several statements, which are sent one at a time.
    for (const auto& stmt : split_statements(c.tamper)) exec(pool_, stmt);
    // Taken after the tampering, so the comparison shows what the refused run did, not what the
    // case did.
    const std::string before = tracking_rows();
    EXPECT_ERROR(migrate(), ErrorKind::Config, c.message);
    EXPECT_EQ(tracking_rows(), before) << "nothing applied or rewritten";
    EXPECT_EQ(query_text(pool_, kAdvisoryLocksSql), "0") << "the lock is released after a refusal";
    // Restore the migrated history for the next case.
    exec(pool_, "DELETE FROM tovik_system_migrations");
    // Writing the two rows back is enough, since the cases alter only the tracking table and never
    // the schema itself.
    exec(pool_, "INSERT INTO tovik_system_migrations (version, checksum) VALUES ('v001_schema', '" + v001 +
                    "'), ('v002_drop_backoff', '" + v002 + "')");
  }
}

TEST_F(MigrateDb, UnknownVersionOnAnEmptySchemaCreatesNothing) {
  // Only the first statement is run below, so the test stops here if the text ever grows a second
  // one.
  ASSERT_TRUE(split_statements(kTrackingTableSql).size() == 1);
  // Makes the tracking table alone, as if a later release had been here, with none of the other
  // tables present.
  exec(pool_, split_statements(kTrackingTableSql)[0]);
  exec(pool_, "INSERT INTO tovik_system_migrations (version, checksum) VALUES ('v003_future', 'abc')");
  EXPECT_ERROR(migrate(), ErrorKind::Config,
               "configuration error: database has migration(s) this binary does not know about: [v003_future]. "
               "Refusing to start. The schema is ahead of this binary; deploy the latest version.");
  // The first migration would have made this table, so its absence shows that the unknown version
  // was found before anything was applied.
  EXPECT_FALSE(table_exists("tovik_kv"));
}

// The added migrations follow the built-in ones, so the failure comes after two successes and with
// one more still to come.
TEST_F(MigrateDb, RefusedStatementRollsItsMigrationBack) {
  detail::MigrationRunOptions options;
  options.migrations = builtin_migrations();
  // The first two statements succeed and the third fails. Were they not in one transaction with
  // it, tovik_tmp_a would remain.
  options.migrations->push_back(Migration::make(
      "v900_broken", "CREATE TABLE tovik_tmp_a (x INT);\nINSERT INTO tovik_tmp_a VALUES (1);\nSELECT * FROM tovik_missing;"));
  options.migrations->push_back(Migration::make("v901_after", "CREATE TABLE tovik_tmp_b (x INT);"));
  EXPECT_ERROR(migrate(options), ErrorKind::Config,
               "configuration error: migration 'v900_broken' failed: relation \"tovik_missing\" does not exist");
  EXPECT_FALSE(table_exists("tovik_tmp_a"));
  EXPECT_FALSE(table_exists("tovik_tmp_b")) << "the walk ends at the failure";
  EXPECT_EQ(query_text(pool_, "SELECT string_agg(version, ',' ORDER BY version) FROM tovik_system_migrations"),
            "v001_schema,v002_drop_backoff")
      << "earlier migrations stay applied";
}

// Covers migrations that opt out of the transaction with a marker in a leading comment; both
// spellings, "= false" and "=no", have to be understood.
TEST_F(MigrateDb, NonTransactionalMigrationRunsStatementByStatement) {
  detail::MigrationRunOptions options;
  options.migrations = builtin_migrations();
  // CREATE INDEX CONCURRENTLY cannot run inside a transaction block.
  options.migrations->push_back(Migration::make("v900_concurrent",
                                                "-- @transactional = false\n"
                                                "CREATE INDEX CONCURRENTLY IF NOT EXISTS tovik_kv_value_idx ON tovik_kv (value);\n"
                                                "-- trailing comment"));
  auto report = migrate(options);
  ASSERT_OK(report);
  EXPECT_EQ(report->applied.back(), "v900_concurrent");
  // This is an index, which the helper finds by name just like a table.
  EXPECT_TRUE(table_exists("tovik_kv_value_idx"));

  // A refused statement leaves the earlier ones done but the migration unrecorded, to be run again.
  options.migrations->push_back(Migration::make("v901_partial",
                                                "-- @transactional=no\n"
                                                "CREATE TABLE IF NOT EXISTS tovik_tmp_c (x INT);\n"
                                                "CREATE INDEX CONCURRENTLY tovik_tmp_c_idx ON tovik_missing (x);"));
  // v900_concurrent is recorded by now, so this run passes over it and only v901_partial is
  // carried out.
  EXPECT_ERROR(migrate(options), ErrorKind::Config,
               "configuration error: migration 'v901_partial' failed: relation \"tovik_missing\" does not exist");
  // The table outlives the failure because nothing was there to roll it back. Its IF NOT EXISTS is
  // what lets a later run get past this statement.
  EXPECT_TRUE(table_exists("tovik_tmp_c"));
  EXPECT_EQ(query_text(pool_, "SELECT count(*)::text FROM tovik_system_migrations WHERE version = 'v901_partial'"), "0");
}

// The lock is held by another session throughout the first run, so the runner can only poll every
// 100 ms until its 300 ms are used up.
TEST_F(MigrateDb, LockWaitTimesOut) {
  PooledConn holder = hold_lock();
  MigrationLockWait wait = lock_wait();
  wait.wait_limit = Duration::from_millis(300);
  wait.poll_interval = Duration::from_millis(100);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_ERROR(run(run_migrations(wait)), ErrorKind::Config,
               "configuration error: timed out after 300ms waiting for the migration advisory lock, another node is "
               "migrating or stalled holding it");
  // Guards against giving up early, for instance after the first refused attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(table_exists("tovik_system_migrations")) << "nothing happens without the lock";

  release_lock(holder);
  // The same settings succeed once the lock is free, so the limit applies to waiting and a run
  // that gets the lock is not cut off by it.
  EXPECT_OK(run(run_migrations(wait)));
}

// The order matters: the runner must have asked for the lock and be waiting before it is
// cancelled, or the test would cancel something else.
TEST_F(MigrateDb, CancelledWhileWaitingForTheLockStopsAtOnce) {
  PooledConn holder = hold_lock();
  MigrationLockWait wait = lock_wait();
  wait.poll_interval = Duration::from_secs(60);  // only a cancellation can end the first sleep early
  // Carries the outcome from the completion handler to this thread, whether it is a status or an
  // exception.
  std::promise<Status> done;
  const auto operation = rt::spawn(run_migrations(wait), [&done](std::exception_ptr e, Status status) {
    if (e) done.set_exception(e); else done.set_value(std::move(status));
  });
  // pg_stat_activity keeps showing a session's last statement while it is idle, so a runner asleep
  // between two attempts is seen as well. The watching query starts with other words and does not
  // count itself.
  EXPECT_TRUE(eventually("SELECT (count(*) >= 1)::text FROM pg_stat_activity WHERE datname = current_database() "
                         "AND query LIKE 'SELECT pg_try_advisory_lock%'",
                         "true"));
  operation.cancel();
  auto result = done.get_future();
  // Ten seconds is far below the 60 s poll interval, so a result within that time means the sleep
  // was cut short and did not run out.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_ERROR(result.get(), ErrorKind::Backend, "backend error: database error");
  release_lock(holder);
  // A fresh run then succeeds, so the cancelled one left neither the lock taken nor the schema in
  // a state that stops it.
  EXPECT_OK(run(run_migrations(lock_wait())));
}

TEST_F(MigrateDb, FourProcessesMigrateOnce) {
  // Every child is made to find the lock taken at least once, so all four really contend for it.
  PooledConn holder = hold_lock();
  std::vector<std::unique_ptr<test::MigrateChild>> children;
  for (int i = 0; i < 4; ++i) {
    // The 60 s limit leaves room for all four to start and take turns; polling every 30 ms lets
    // each notice the release quickly.
    children.push_back(std::make_unique<test::MigrateChild>(db_->url(), Duration::from_secs(60), Duration::from_millis(30)));
  }
  // The lock is let go only when four sessions have asked for it. Released sooner, a child that
  // started late could get it at the first try and break the count of attempts below.
  EXPECT_TRUE(eventually("SELECT (count(*) >= 4)::text FROM pg_stat_activity WHERE datname = current_database() "
                         "AND query LIKE 'SELECT pg_try_advisory_lock%'",
                         "true"));
  release_lock(holder);

  // Adds up what the children report. Whoever gets the lock first applies the migrations, and the
  // others must then find them recorded and report nothing; a version applied twice would show as
  // 2.
  std::map<std::string, int> applied;
  for (auto& child : children) {
    const auto outcome = child->wait();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    // One attempt refused while the lock was held here, and at least one more that got it.
    EXPECT_GE(outcome.lock_attempts, 2u);
    for (const auto& v : outcome.applied) ++applied[v];
  }
  EXPECT_EQ(applied, (std::map<std::string, int>{{"v001_schema", 1}, {"v002_drop_backoff", 1}}));
  EXPECT_EQ(query_text(pool_, "SELECT count(*)::text FROM tovik_system_migrations"), "2");
}

// If the unlock does not work, a connection put back in the pool would keep the lock for as long
// as its session lives. The runner has to close it instead, as the end of the session frees the
// lock.
TEST_F(MigrateDb, FailedUnlockClosesTheLockConnection) {
  // Two ways for an unlock to go wrong: the statement fails, or it runs and answers false. In both
  // the lock stays held.
  const struct {
    const char* name;
    DbResult<bool> answer;
  } cases[] = {
      {"unlock fails", db_fail(DbFailure::server("XX000", "injected unlock failure"))},
      {"unlock answers false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lock_pid = 0;
    detail::MigrationRunOptions options;
    // Leaves the lock held, as a lost or refused unlock would.
    options.unlock = [&lock_pid, answer = c.answer](pg::Connection& conn) -> asio::awaitable<DbResult<bool>> {
      // Remembers which server session held the lock, so that its end can be watched for from
      // outside.
      lock_pid = conn.backend_pid();
      co_return answer;
    };
    // The unlock's failure is not the run's.
    EXPECT_OK(migrate(std::move(options)));
    // Zero would mean that the replacement was never called. No session has that number, so the
    // check below would pass without proving anything.
    ASSERT_NE(lock_pid, 0);

    // The session ended, so it neither waits in the pool nor holds the lock.
    EXPECT_TRUE(eventually("SELECT count(*)::text FROM pg_stat_activity WHERE pid = " + std::to_string(lock_pid), "0"));
    EXPECT_EQ(query_text(pool_, kAdvisoryLocksSql), "0");
    // Another process takes the lock on its first attempt.
    test::MigrateChild other(db_->url(), Duration{}, Duration::from_millis(10));
    // The child was given a wait limit of zero, so it succeeds only if the lock is free when it
    // first asks.
    const auto outcome = other.wait();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.lock_attempts, 1u);
  }
}

}  // namespace
}  // namespace tovik::migrate
