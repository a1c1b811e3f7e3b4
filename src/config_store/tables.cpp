/*
 * Runs the SQL behind the config store, with values and flag rules in separate tables that share
 * one pool. Each method binds its arguments as parameters, awaits one statement and passes a
 * failure through map_db_error, so callers see only mapped errors. Nothing is cached or retried
 * here, and keys arrive already namespaced.
 */
#include "config_store/tables.hpp"

namespace tovik {
namespace {

constexpr const char* kGetValueSql = "SELECT value FROM tovik_config WHERE key = $1";
// A single upsert covers both a new and an existing key, so two processes storing the same new key
// at once do not fail on a duplicate.
constexpr const char* kSetValueSql =
    "INSERT INTO tovik_config (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value";
constexpr const char* kDeleteValueSql = "DELETE FROM tovik_config WHERE key = $1";
// The column is read by position, so its alias has no effect on read_rule.
constexpr const char* kGetRuleSql = "SELECT rule AS \"rule!\" FROM tovik_flags WHERE key = $1";
constexpr const char* kSetRuleSql =
    "INSERT INTO tovik_flags (key, rule) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET rule = EXCLUDED.rule";
constexpr const char* kDeleteRuleSql = "DELETE FROM tovik_flags WHERE key = $1";

class PostgresConfigTables final : public ConfigTables {
 public:
  explicit PostgresConfigTables(DbPool pool) : pool_(std::move(pool)) {}

  asio::awaitable<Result<std::optional<std::string>>> read_value(std::string stored_key) override {
    pg::Params params{std::move(stored_key)};
    auto row = co_await pool_.fetch_optional(kGetValueSql, std::move(params));
    if (!row) co_return fail(map_db_error(std::move(row).error()));
    // The outer result says whether the query worked, the inner optional whether a row exists. A
    // missing row is a successful, absent answer.
    if (!*row) co_return std::optional<std::string>();
    auto value = (*row)->get<std::string>(0);
    if (!value) co_return fail(map_db_error(std::move(value).error()));
    co_return std::optional<std::string>(std::move(*value));
  }

  asio::awaitable<Status> write_value(std::string stored_key, std::string value) override {
    pg::Params params{std::move(stored_key), std::move(value)};
    auto done = co_await pool_.execute(kSetValueSql, std::move(params));
    if (!done) co_return fail(map_db_error(std::move(done).error()));
    co_return Status{};
  }

  asio::awaitable<Result<bool>> delete_value(std::string stored_key) override {
    pg::Params params{std::move(stored_key)};
    auto n = co_await pool_.execute(kDeleteValueSql, std::move(params));
    if (!n) co_return fail(map_db_error(std::move(n).error()));
    // ON CONFLICT (key) requires the key to be unique, so the count is 0 or 1.
    co_return *n > 0;
  }

  asio::awaitable<Result<std::optional<FlagRule>>> read_rule(std::string stored_key) override {
    pg::Params params{std::move(stored_key)};
    auto row = co_await pool_.fetch_optional(kGetRuleSql, std::move(params));
    if (!row) co_return fail(map_db_error(std::move(row).error()));
    if (!*row) co_return std::optional<FlagRule>();
    auto json = (*row)->get<pg::Jsonb>(0);
    if (!json) co_return fail(map_db_error(std::move(json).error()));
    auto rule = flag_rule_from_json(json->text);
    // Reported as a failure and not as an absent rule: PostgresConfigStore would cache an absence,
    // whereas after an error it caches nothing and reads the row again next time.
    if (!rule) co_return fail(map_db_error(DbFailure::other("stored flag rule does not decode: " + json->text)));
    co_return rule;
  }

  asio::awaitable<Status> write_rule(std::string stored_key, FlagRule rule) override {
    // The pg::Jsonb wrapper marks the text as JSON, the same type read_rule asks for when it reads
    // the column back.
    pg::Params params{std::move(stored_key), pg::Jsonb{flag_rule_to_json(rule)}};
    auto done = co_await pool_.execute(kSetRuleSql, std::move(params));
    if (!done) co_return fail(map_db_error(std::move(done).error()));
    co_return Status{};
  }

  asio::awaitable<Result<bool>> delete_rule(std::string stored_key) override {
    pg::Params params{std::move(stored_key)};
    auto n = co_await pool_.execute(kDeleteRuleSql, std::move(params));
    if (!n) co_return fail(map_db_error(std::move(n).error()));
    co_return *n > 0;
  }

 private:
  // constant after construction
  const DbPool pool_;
};

}  // namespace

std::shared_ptr<ConfigTables> postgres_config_tables(DbPool pool) {
  return std::make_shared<PostgresConfigTables>(std::move(pool));
}

}  // namespace tovik
