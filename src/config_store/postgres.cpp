/*
 * Reads try the cache before the database, and writes reach the database before the cache learns
 * of them. The public methods other than `flag` open a span and hand a private coroutine to
 * instrument_op; `flag` works in place, since it has no error to report. Cache entries go by the
 * caller's key, table rows by ns_key(ns_, key). A ticket must be taken before the statement is
 * awaited and handed back with the result, because that is how the cache notices a write that
 * completed in between.
 */
#include "config_store/postgres.hpp"

#include "keys.hpp"
#include "obs.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::config_store::postgres";

// Spans are compiled out, so the key's digest is only computed when they are not.
Span key_span(std::string_view name, std::string_view key) {
  Span span = Span::info(name, kTarget);
  if constexpr (Span::enabled()) span.field("config.key_hash", key_hash(key));
  return span;
}

}  // namespace

PostgresConfigStore::PostgresConfigStore(DbPool pool, std::string ns, std::shared_ptr<const Clock> clock,
                                         config::EnvLookup env)
    : PostgresConfigStore(postgres_config_tables(std::move(pool)), std::move(ns), std::move(clock), std::move(env)) {}

// Both caches keep the clock, so it is copied into each; moving it into the first would leave the
// second with a null pointer.
PostgresConfigStore::PostgresConfigStore(std::shared_ptr<ConfigTables> tables, std::string ns,
                                         std::shared_ptr<const Clock> clock, config::EnvLookup env)
    : tables_(std::move(tables)), ns_(std::move(ns)), env_(std::move(env)), value_cache_(clock), rule_cache_(clock) {}

asio::awaitable<Result<std::optional<std::string>>> PostgresConfigStore::get_raw(std::string key) {
  Span span = key_span("tovik.config.get_raw", key);
  // This function is not a coroutine and returns before the work is done, so the key moves into a
  // by-value parameter that the coroutine frame owns. A reference to the local key would dangle.
  return instrument_op<std::optional<std::string>>("config", "get_raw", span, get_raw_op(std::move(key)));
}

asio::awaitable<Result<std::optional<std::string>>> PostgresConfigStore::get_raw_op(std::string key) {
  using Out = std::optional<std::string>;
  TOVIK_CO_TRY(config::check_key(key));
  // Consulted before the cache and not stored in it, so a cached database value cannot hide an
  // override.
  if (auto value = config::env_override(env_, key)) co_return value;
  auto cached = value_cache_.lookup(key);
  if (cached.hit) co_return std::move(*cached.hit);
  auto value = co_await tables_->read_value(ns_key(ns_, key));
  if (!value) co_return fail(std::move(value).error());
  // The cache gets a copy first because the next line moves the value out. Even when the cache
  // turns the answer down as outdated, the caller still receives what was read.
  value_cache_.put_read(key, *value, cached.ticket);
  co_return Out(std::move(*value));
}

asio::awaitable<Status> PostgresConfigStore::set_raw(std::string key, std::string value) {
  Span span = key_span("tovik.config.set_raw", key).field("config.value_bytes", value.size());
  return instrument_op<void>("config", "set_raw", span, set_raw_op(std::move(key), std::move(value)));
}

asio::awaitable<Status> PostgresConfigStore::set_raw_op(std::string key, std::string value) {
  TOVIK_CO_TRY(config::check_key(key));
  TOVIK_CO_TRY(config::check_value(value.size()));
  // If two writes of one key both take ticket 5, the first to finish records generation 6. The
  // second then sees 6 > 5 and leaves an unusable entry, so the next read asks the database which
  // of them won.
  const auto ticket = value_cache_.ticket();
  TOVIK_CO_TRY(co_await tables_->write_value(ns_key(ns_, key), value));
  value_cache_.put_write(key, std::move(value), ticket);
  co_return Status{};
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_raw(std::string key) {
  Span span = key_span("tovik.config.delete_raw", key);
  return instrument_op<bool>("config", "delete_raw", span, delete_raw_op(std::move(key)));
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_raw_op(std::string key) {
  TOVIK_CO_TRY(config::check_key(key));
  const auto ticket = value_cache_.ticket();
  auto deleted = co_await tables_->delete_value(ns_key(ns_, key));
  if (!deleted) co_return fail(std::move(deleted).error());
  // Runs even when no row was deleted: the key is absent either way, and caching that spares the
  // next read a query.
  value_cache_.put_write(key, std::nullopt, ticket);
  co_return *deleted;
}

asio::awaitable<bool> PostgresConfigStore::flag(std::string key, bool default_value,
                                                std::optional<std::string> targeting_key) {
  [[maybe_unused]] Span span = key_span("tovik.config.flag", key);
  std::optional<FlagRule> rule;
  // Tells "no rule is stored" (known, with an empty rule) from "the read failed" (not known). The
  // first still goes through evaluate_flag and is cached; the second gives default_value and is
  // asked again on the next call.
  bool known = false;
  auto cached = rule_cache_.lookup(key);
  if (cached.hit) {
    rule = std::move(*cached.hit);
    known = true;
  } else {
    auto read = co_await tables_->read_rule(ns_key(ns_, key));
    if (read) {
      rule_cache_.put_read(key, *read, cached.ticket);
      rule = std::move(*read);
      known = true;
    }
  }
  const bool answer = known ? evaluate_flag(rule, key, default_value, targeting_key) : default_value;
  record_op_count("config", "flag");
  co_return answer;
}

asio::awaitable<Status> PostgresConfigStore::set_flag(std::string key, FlagRule rule) {
  Span span = key_span("tovik.config.set_flag", key);
  return instrument_op<void>("config", "set_flag", span, set_flag_op(std::move(key), std::move(rule)));
}

asio::awaitable<Status> PostgresConfigStore::set_flag_op(std::string key, FlagRule rule) {
  TOVIK_CO_TRY(config::check_key(key));
  TOVIK_CO_TRY(check_flag_rule(rule));
  const auto ticket = rule_cache_.ticket();
  TOVIK_CO_TRY(co_await tables_->write_rule(ns_key(ns_, key), rule));
  // The rule is moved only here because write_rule above needed its own copy.
  rule_cache_.put_write(key, std::move(rule), ticket);
  co_return Status{};
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_flag(std::string key) {
  Span span = key_span("tovik.config.delete_flag", key);
  return instrument_op<bool>("config", "delete_flag", span, delete_flag_op(std::move(key)));
}

asio::awaitable<Result<bool>> PostgresConfigStore::delete_flag_op(std::string key) {
  TOVIK_CO_TRY(config::check_key(key));
  const auto ticket = rule_cache_.ticket();
  auto deleted = co_await tables_->delete_rule(ns_key(ns_, key));
  if (!deleted) co_return fail(std::move(deleted).error());
  rule_cache_.put_write(key, std::nullopt, ticket);
  co_return *deleted;
}

}  // namespace tovik
