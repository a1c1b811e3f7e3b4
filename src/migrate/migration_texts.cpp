/*
 * Holds the SQL that builds the library's schema and hands it out as an ordered list of
 * migrations. On the first call of builtin_migrations() each migration text goes through
 * Migration::make, which trims it and reads its header; checksum and statements later come from
 * that trimmed copy. The SQL comments belong to the hashed text, so rewording one has the same
 * effect as changing a column. The tracking table's text is kept out of the list, because the
 * history that decides what to apply can only be read once that table exists.
 */
#include "migrate/migration_texts.hpp"

namespace tovik::migrate {

// Never edit these texts once released: see the header.
const std::string_view kMigrationV001Schema = R"sql(
-- Tovik schema, version 1: every table of the library's primitives.
-- Each statement is idempotent, so the migration can run where some objects already exist.
-- Keys that are listed by prefix use COLLATE "C" so that order and ranges compare bytes.

-- Key-value store: one row per namespaced key; a NULL expires_at never expires.
CREATE TABLE IF NOT EXISTS tovik_kv (
    key         TEXT COLLATE "C" PRIMARY KEY,
    value       BYTEA NOT NULL,
    expires_at  TIMESTAMPTZ
);

-- Only expirable rows are indexed, which keeps the expiry sweep small.
CREATE INDEX IF NOT EXISTS tovik_kv_expires_at_idx
    ON tovik_kv (expires_at) WHERE expires_at IS NOT NULL;

-- Job queue: one row per job in every queue; a dead-letter queue is the source name plus ".dlq".
CREATE TABLE IF NOT EXISTS tovik_jobs (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    queue         TEXT NOT NULL,
    payload       BYTEA NOT NULL,
    status        TEXT NOT NULL DEFAULT 'available'
                  CONSTRAINT tovik_jobs_status_ck
                  CHECK (status IN ('available', 'leased', 'done', 'dead')),
    attempts      INT NOT NULL DEFAULT 0,
    max_attempts  INT NOT NULL,
    backoff       JSONB NOT NULL,
    available_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    leased_until  TIMESTAMPTZ,
    lease_token   UUID,
    lease_secs    DOUBLE PRECISION,
    enqueued_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    completed_at  TIMESTAMPTZ
);

-- The dequeue claim: the oldest available job of one queue first.
CREATE INDEX IF NOT EXISTS tovik_jobs_claim_idx
    ON tovik_jobs (queue, available_at) WHERE status = 'available';

-- The reclaim of expired leases.
CREATE INDEX IF NOT EXISTS tovik_jobs_leased_idx
    ON tovik_jobs (leased_until) WHERE status = 'leased';

-- The retention purge of settled jobs.
CREATE INDEX IF NOT EXISTS tovik_jobs_done_idx
    ON tovik_jobs (completed_at) WHERE status = 'done';

-- The depth count of one queue across all statuses.
CREATE INDEX IF NOT EXISTS tovik_jobs_depth_idx
    ON tovik_jobs (queue, status);

-- Windowed enqueue de-duplication: a row guards its slot until expires_at.
CREATE TABLE IF NOT EXISTS tovik_job_dedup (
    queue       TEXT NOT NULL,
    dedup_id    TEXT NOT NULL,
    job_id      UUID NOT NULL,
    expires_at  TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (queue, dedup_id)
);

CREATE INDEX IF NOT EXISTS tovik_job_dedup_expires_idx
    ON tovik_job_dedup (expires_at);

-- Config store: raw string values, resolved against the environment at lookup.
CREATE TABLE IF NOT EXISTS tovik_config (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL
);

-- Feature flags: one JSON rule per namespaced flag key.
CREATE TABLE IF NOT EXISTS tovik_flags (
    key   TEXT PRIMARY KEY,
    rule  JSONB NOT NULL
);

-- Rate limiter: one row per bucket and subject. The token bucket uses tokens and updated_at, the
-- sliding window uses window_start (epoch seconds), cur_count and prev_count; NULL is a fresh state.
CREATE TABLE IF NOT EXISTS tovik_ratelimit (
    bucket        TEXT NOT NULL,
    subject       TEXT NOT NULL,
    tokens        DOUBLE PRECISION,
    window_start  DOUBLE PRECISION,
    cur_count     INTEGER,
    prev_count    INTEGER,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (bucket, subject)
);

-- The sweep of idle rows.
CREATE INDEX IF NOT EXISTS tovik_ratelimit_updated_idx
    ON tovik_ratelimit (updated_at);

-- Object store kept in the database, body included; listings follow the byte order of key.
CREATE TABLE IF NOT EXISTS tovik_blobs (
    key            TEXT COLLATE "C" PRIMARY KEY,
    data           BYTEA NOT NULL,
    content_type   TEXT NOT NULL,
    etag           TEXT NOT NULL,
    metadata       JSONB NOT NULL DEFAULT '{}'::jsonb,
    size           BIGINT NOT NULL,
    last_modified  TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Index of the filesystem object store: data_ref is the body file relative to the store's root.
-- Created in every deployment so that the schema is always the same.
CREATE TABLE IF NOT EXISTS tovik_fs_blobs (
    key            TEXT COLLATE "C" PRIMARY KEY,
    data_ref       TEXT NOT NULL,
    content_type   TEXT NOT NULL,
    etag           TEXT NOT NULL,
    metadata       JSONB NOT NULL DEFAULT '{}'::jsonb,
    size           BIGINT NOT NULL,
    last_modified  TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Sessions: keyed by the SHA-256 digest of the token, which itself is never stored.
CREATE TABLE IF NOT EXISTS tovik_sessions (
    token_hash     TEXT PRIMARY KEY,
    user_id        TEXT NOT NULL,
    idle_secs      DOUBLE PRECISION NOT NULL,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    idle_deadline  TIMESTAMPTZ NOT NULL,
    abs_deadline   TIMESTAMPTZ NOT NULL,
    app            TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS tovik_sessions_user_idx
    ON tovik_sessions (user_id);

-- The sweep of expired sessions.
CREATE INDEX IF NOT EXISTS tovik_sessions_expiry_idx
    ON tovik_sessions (idle_deadline);

-- API keys: the secret is stored only as its SHA-256 digest.
CREATE TABLE IF NOT EXISTS tovik_api_keys (
    id          TEXT PRIMARY KEY,
    key_hash    TEXT NOT NULL UNIQUE,
    owner_id    TEXT NOT NULL,
    label       TEXT NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    app         TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS tovik_api_keys_owner_idx
    ON tovik_api_keys (owner_id);

-- Schedules: a name is unique within its app. Due rows are claimed with FOR UPDATE SKIP LOCKED and
-- each fire is enqueued under a deterministic job id, so a repeated fire is absorbed by the queue.
CREATE TABLE IF NOT EXISTS tovik_schedules (
    name          TEXT NOT NULL,
    kind          TEXT NOT NULL
                  CONSTRAINT tovik_schedules_kind_ck CHECK (kind IN ('cron', 'at')),
    cron_expr     TEXT,
    target_queue  TEXT NOT NULL,
    payload       BYTEA NOT NULL,
    job_id        UUID,
    next_run      TIMESTAMPTZ NOT NULL,
    last_run      TIMESTAMPTZ,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    app           TEXT NOT NULL DEFAULT '',
    max_attempts  INT,
    backoff       JSONB,
    PRIMARY KEY (name, app)
);

-- The tick's claim of due schedules.
CREATE INDEX IF NOT EXISTS tovik_schedules_due_idx
    ON tovik_schedules (next_run);
)sql";

// The splitter yields two statements here: the semicolon inside the fourth comment line does not
// split, and the four comment lines stay attached to the first ALTER TABLE. The header carries no
// @transactional directive, so both columns are dropped in one transaction or neither is. A second
// run would fail, since the columns would be gone. Until this has run, tovik_jobs.backoff is NOT
// NULL without a default, so an INSERT that leaves it out is rejected; the column in
// tovik_schedules accepts NULL.
const std::string_view kMigrationV002DropBackoff = R"sql(
-- Tovik schema, version 2: the retry backoff is no longer stored per job or per schedule.
-- The queue computes it from its own settings; the columns are dropped.
-- No IF EXISTS: the tracking table guarantees that this runs exactly once.
-- Two statements; each one ends with a semicolon (;) as usual.
ALTER TABLE tovik_jobs DROP COLUMN backoff;
ALTER TABLE tovik_schedules DROP COLUMN backoff;
)sql";

// IF NOT EXISTS lets this run at every start-up, but it also means that an edit of the columns
// here does not reach a database that already has the table. The checksum column is exactly as
// wide as the 64 hex digits of Migration::checksum(), and it has no default, so each insert must
// supply it. The primary key rejects a second row for the same version, and applied_at is filled
// from the server's clock.
const std::string_view kTrackingTableSql = R"sql(
-- Migration history; one row per applied migration, written only by the runner.
CREATE TABLE IF NOT EXISTS tovik_system_migrations (
    version     VARCHAR(255) PRIMARY KEY,
    applied_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    checksum    VARCHAR(64) NOT NULL
);
)sql";

// The position in the list decides the order, not the name: plan_migrations walks it front to back
// and sorts nothing. v002 drops columns that v001 creates, so it has to come after it. The names
// are keys as well: after a rename, a database that recorded the old name would be refused for
// holding an unknown version.
const std::vector<Migration>& builtin_migrations() {
  // A function-local static is initialised once even when several threads arrive together, and
  // again on the next call if building it throws. The vector is const and never grows, so the
  // Migration pointers that plan_migrations takes from it stay valid while the program runs.
  static const std::vector<Migration> list = {
      Migration::make("v001_schema", kMigrationV001Schema),
      Migration::make("v002_drop_backoff", kMigrationV002DropBackoff),
  };
  return list;
}

}  // namespace tovik::migrate
