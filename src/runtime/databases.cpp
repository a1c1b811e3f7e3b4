/*
 * Decides which primitives get a pool of their own, opens those pools and migrates each distinct
 * connection string once. The map from open_database_pools feeds both migrate_databases and
 * pool_for, where a primitive missing from it falls back to the system pool.
 */
#include "runtime/databases.hpp"

#include <algorithm>

#include "migrate/migrate.hpp"

namespace tovik {

bool needs_database_pool(const RuntimeConfig& config, const ProviderOverrides& overrides, Primitive primitive) {
  if (overrides.descriptor_of(primitive)) return false;
  // Blob is judged by its own backend setting, not by backend_kind.
  if (primitive == Primitive::Blob) return !config.blob_backend.is_memory();
  return config.backend_kind(primitive) != BackendKind::Memory;
}

asio::awaitable<Result<DatabasePools>> open_database_pools(const RuntimeConfig& config,
                                                           const ProviderOverrides& overrides) {
  DatabasePools pools;
  for (const auto& [primitive, settings] : config.databases) {
    if (!needs_database_pool(config, overrides, primitive)) continue;
    TOVIK_CO_ASSIGN_OR_RETURN(DbPool pool, co_await connect_pool(settings));
    pools.emplace(primitive, std::move(pool));
  }
  co_return pools;
}

std::vector<MigrationTarget> migration_targets(const std::string& system_url,
                                               const std::vector<std::pair<Primitive, std::string>>& entry_urls) {
  // The system URL goes in first, so an entry repeating it adds no target and is migrated through
  // the system pool. With system "a" and entries "b", "a", "b", the targets are "a" (system pool)
  // and "b" (the first entry's pool).
  std::vector<MigrationTarget> targets{{system_url, std::nullopt}};
  for (const auto& [primitive, url] : entry_urls) {
    const bool known = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.url == url; });
    if (!known) targets.push_back({url, primitive});
  }
  return targets;
}

asio::awaitable<Status> migrate_databases(const std::string& system_url, const DbPool& system_pool,
                                          const RuntimeConfig& config, const DatabasePools& pools) {
  std::vector<std::pair<Primitive, std::string>> entry_urls;
  // at() throws for a primitive without a `databases` entry, so `config` must hold an entry for
  // each key of `pools`.
  for (const auto& [primitive, pool] : pools) entry_urls.emplace_back(primitive, config.databases.at(primitive).url);
  std::sort(entry_urls.begin(), entry_urls.end());

  for (const MigrationTarget& target : migration_targets(system_url, entry_urls)) {
    // pool_of was taken from the keys of `pools`, so at() finds it.
    const DbPool& pool = target.pool_of ? pools.at(*target.pool_of) : system_pool;
    // Named: g++ 12 destroys an aggregate built inside a co_await's argument list twice, which here
    // released the pool one time too many.
    migrate::MigrationLockWait wait{
        .pool = pool,
        .wait_limit = Duration::from_secs(300),
        .poll_interval = Duration::from_secs(2),
        .progress_interval = Duration::from_secs(30),
    };
    TOVIK_CO_TRY(co_await migrate::run_migrations(std::move(wait)));
  }
  co_return Status{};
}

DbPool pool_for(const DatabasePools& pools, const DbPool& system_pool, Primitive primitive) {
  const auto it = pools.find(primitive);
  return it != pools.end() ? it->second : system_pool;
}

}  // namespace tovik
