#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "config/backend_kind.hpp"
#include "config/env.hpp"
#include "config/toml_records.hpp"
#include "error.hpp"
#include "pg/pool_settings.hpp"
#include "util/duration.hpp"

namespace tovik {

// The resolved configuration from which the runtime is opened: every value present, every duration
// converted, the provider of every primitive decided and every `databases` entry turned into complete
// pool settings. Texts are kept exactly as written (URLs are not trimmed); blank URLs, pool sizes, the
// namespace and the filesystem root are start-up's checks, not this record's. A plain value: copy it,
// hand it to another thread, compare it.
struct RuntimeConfig {
  // The system database.
  std::string url;
  bool embedded = false;
  std::string embedded_dir = ".tovik/pg";
  std::uint32_t max_connections = 10;
  Duration acquire_timeout = Duration::from_secs(30);
  // Exact milliseconds; zero means the setting is not sent to the server.
  Duration statement_timeout = Duration::from_secs(15);
  Duration lock_timeout = Duration::from_secs(5);
  Duration idle_in_transaction_session_timeout = Duration::from_secs(15);

  // The key `namespace` of the `tovik` table.
  std::string ns;

  // The object store.
  std::optional<std::string> signing_secret;
  std::string base_url = "/api/files";
  BlobBackendKind blob_backend = BlobBackendKind::postgres();

  // The job queue.
  Duration dedup_window = Duration::from_secs(300);
  Duration retention = Duration::from_secs(604'800);

  // The rate limiter's behaviour when its backend fails.
  bool fail_open = true;

  // The provider of each primitive without an entry in `backends`; never applies to the object store.
  BackendKind default_backend = BackendKind::Postgres;
  // Per-primitive choices; never holds Primitive::Blob.
  std::map<Primitive, BackendKind> backends;
  // A database of its own for a primitive, missing keys inherited from the system database's values.
  std::map<Primitive, PoolSettings> databases;

  // Reads and resolves the text of `tovik.toml`: TOML syntax, interpolation of `${NAME}` references
  // through `env`, strict mapping, then resolution with defaults. Every failure is a Config error; the
  // first one in that order is returned and nothing partial. Safe on any thread.
  [[nodiscard]] static Result<RuntimeConfig> parse(std::string_view text, const EnvLookup& env);
  // The same with the process environment.
  [[nodiscard]] static Result<RuntimeConfig> parse(std::string_view text);

  // The provider chosen for `primitive`: its entry in `backends`, else `default_backend`. For the object
  // store ask `blob_backend` instead.
  BackendKind backend_kind(Primitive primitive) const;

  // The pub/sub primitive's `databases` entry when there is one, else system_database().
  PoolSettings pubsub_database() const;

  // Whether start-up starts the embedded server: `embedded` is set and `url` is blank (empty once
  // Unicode white space is trimmed).
  bool uses_embedded_server() const;

  // The pool settings of the system database: `url` and the five pool values of this record.
  PoolSettings system_database() const;

  // The secrets this configuration holds, in each of their secret_forms: the signing secret and the
  // passwords of the system URL and of every entry's URL. What start-up reports never shows them.
  std::vector<std::string> secrets() const;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// Stage 4 alone: applies defaults to what the file said and resolves it, in this order, stopping at the
// first failure: the `postgres` table, `tovik`, `queue`, `ratelimit`, `blob` (backend and root),
// `backends.default`, the other `backends` keys in Primitive order, then the `databases` entries in
// ascending byte order of their names. Config errors, with the messages of seconds_to_duration,
// parse_backend_kind and:
//   blob.backend = "fs" requires blob.fs_root (the blob directory)
//   blob.backend must be 'postgres', 'memory', or 'fs', got {}
//   unknown primitive {} in [databases]; expected one of kv, queue, blob, auth, config, ratelimit, schedule, pubsub
//   [databases] entries {} and {} both name the primitive {}
[[nodiscard]] Result<RuntimeConfig> resolve_config(const TomlConfig& file);

}  // namespace tovik
