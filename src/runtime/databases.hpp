#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config.hpp"
#include "error.hpp"
#include "runtime/provider_set.hpp"
#include "pg/pool.hpp"

namespace tovik {

// The pools opened for `databases` entries during start-up; discarded when start-up ends, so each pool
// lives exactly as long as the providers holding it.
using DatabasePools = std::map<Primitive, DbPool>;

// Whether a `databases` entry of `primitive` gets a pool of its own: its provider is not supplied and
// the primitive does not run in memory (the object store uses a pool on PostgreSQL and on files).
bool needs_database_pool(const RuntimeConfig& config, const ProviderOverrides& overrides, Primitive primitive);

// Opens, one after the other, one pool per `databases` entry that needs one, even when connection
// strings repeat. Errors: connect_pool's Config errors; the pools opened before a failure are closed.
[[nodiscard]] asio::awaitable<Result<DatabasePools>> open_database_pools(const RuntimeConfig& config,
                                                                         const ProviderOverrides& overrides);

// One database to migrate: its connection string and the pool to migrate it through (absent: the
// system pool).
struct MigrationTarget {
  std::string url;
  std::optional<Primitive> pool_of;

  friend bool operator==(const MigrationTarget&, const MigrationTarget&) = default;
};

// One target per distinct connection-string text: the system database first, then each entry's URL in
// Primitive order, the first pool met for a text staying its target.
std::vector<MigrationTarget> migration_targets(const std::string& system_url,
                                               const std::vector<std::pair<Primitive, std::string>>& entry_urls);

// Migrates every target, one after the other, under the migration lock. The first failure ends it; the
// databases migrated before it stay migrated.
[[nodiscard]] asio::awaitable<Status> migrate_databases(const std::string& system_url, const DbPool& system_pool,
                                                        const RuntimeConfig& config, const DatabasePools& pools);

// The pool a provider of `primitive` is given: its `databases` entry's pool, else the system pool.
DbPool pool_for(const DatabasePools& pools, const DbPool& system_pool, Primitive primitive);

}  // namespace tovik
