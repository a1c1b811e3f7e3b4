#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "config_store/flag_rule.hpp"
#include "error.hpp"
#include "pg/pool.hpp"

namespace tovik {

// The rows of the config store behind its read caches: one statement per call, by primary key, keys in
// their stored (namespaced) form. Failures come back already mapped (map_db_error). An interface so that
// tests can wrap it to hold a statement at a chosen point.
class ConfigTables {
 public:
  virtual ~ConfigTables() = default;
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<std::string>>> read_value(std::string stored_key) = 0;
  [[nodiscard]] virtual asio::awaitable<Status> write_value(std::string stored_key, std::string value) = 0;
  // Whether a row was deleted.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> delete_value(std::string stored_key) = 0;
  // A stored rule that does not decode is Backend "database error".
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<FlagRule>>> read_rule(std::string stored_key) = 0;
  [[nodiscard]] virtual asio::awaitable<Status> write_rule(std::string stored_key, FlagRule rule) = 0;
  [[nodiscard]] virtual asio::awaitable<Result<bool>> delete_rule(std::string stored_key) = 0;
};

// tovik_config and tovik_flags through `pool`.
std::shared_ptr<ConfigTables> postgres_config_tables(DbPool pool);

}  // namespace tovik
