#pragma once

#include <memory>
#include <string>

#include "backend.hpp"
#include "config_store/provider.hpp"
#include "config_store/read_cache.hpp"
#include "config_store/rules.hpp"
#include "config_store/tables.hpp"
#include "pg/pool.hpp"
#include "util/clock.hpp"

namespace tovik {

// The config store on tovik_config and tovik_flags, shared by every process on the database, with two
// per-process read caches (values and rules, absences included) that answer a key for 30 s without a
// query. This process sees its own writes at once; other processes see them within about 30 s.
//
// get_raw, set_raw, delete_raw, set_flag and delete_flag are measured ("config" metrics) and return
// Unavailable or Backend on database failures, leaving both caches as they were. `flag` never fails: a
// database failure or a stored rule that does not decode gives the default, and nothing is cached then;
// each call adds 1 to tovik_ops_total {config, flag, ok} and nothing else.
//
// Thread-safe. The caches' mutexes are never held while the database is asked.
class PostgresConfigStore final : public ConfigStoreProvider, public BackendDescriptor {
 public:
  // Touches no database. `clock` times the caches; `env` serves the TOVIK_CFG_ overrides.
  PostgresConfigStore(DbPool pool, std::string ns, std::shared_ptr<const Clock> clock = system_clock(),
                      config::EnvLookup env = config::process_environment());
  // The same store over other rows (tests wrap the PostgreSQL ones).
  PostgresConfigStore(std::shared_ptr<ConfigTables> tables, std::string ns,
                      std::shared_ptr<const Clock> clock = system_clock(),
                      config::EnvLookup env = config::process_environment());

  asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) override;
  asio::awaitable<Status> set_raw(std::string key, std::string value) override;
  asio::awaitable<bool> flag(std::string key, bool default_value, std::optional<std::string> targeting_key) override;
  asio::awaitable<Status> set_flag(std::string key, FlagRule rule) override;
  asio::awaitable<Result<bool>> delete_raw(std::string key) override;
  asio::awaitable<Result<bool>> delete_flag(std::string key) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Config; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }

 private:
  asio::awaitable<Result<std::optional<std::string>>> get_raw_op(std::string key);
  asio::awaitable<Status> set_raw_op(std::string key, std::string value);
  asio::awaitable<Status> set_flag_op(std::string key, FlagRule rule);
  asio::awaitable<Result<bool>> delete_raw_op(std::string key);
  asio::awaitable<Result<bool>> delete_flag_op(std::string key);

  // constant after construction
  const std::shared_ptr<ConfigTables> tables_;
  const std::string ns_;
  const config::EnvLookup env_;

  // each guarded by its own mutex
  ReadCache<std::string> value_cache_;
  ReadCache<FlagRule> rule_cache_;
};

}  // namespace tovik
