/*
 * Answers config operations from two in-process maps, one for values and one for flag rules, so
 * the same key can carry both. The *_now methods do the work: apart from flag_now they check their
 * arguments first, and they lock a map only once the stored key is built, so a refused call
 * changes nothing. The coroutines just forward to them and never suspend while a lock is held.
 */
#include "config_store/memory.hpp"

#include "keys.hpp"

namespace tovik {

MemoryConfigStore::MemoryConfigStore(std::string ns, config::EnvLookup env) : ns_(std::move(ns)), env_(std::move(env)) {}

Result<std::optional<std::string>> MemoryConfigStore::get_raw_now(std::string_view key) {
  TOVIK_TRY(config::check_key(key));
  // The environment is asked with the bare key, not the namespaced one, and wins over a stored
  // value; while an override lasts, set_raw_now and delete_raw_now still change the map but not
  // what is read here.
  if (auto value = config::env_override(env_, key)) return value;
  const std::string stored = ns_key(ns_, key);
  std::lock_guard lock(values_mu_);
  auto it = values_.find(stored);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryConfigStore::set_raw_now(std::string_view key, std::string value) {
  TOVIK_TRY(config::check_key(key));
  TOVIK_TRY(config::check_value(value.size()));
  std::string stored = ns_key(ns_, key);
  std::lock_guard lock(values_mu_);
  values_.insert_or_assign(std::move(stored), std::move(value));
  return {};
}

bool MemoryConfigStore::flag_now(std::string_view key, bool default_value,
                                 const std::optional<std::string>& targeting_key) {
  const std::string stored = ns_key(ns_, key);
  std::lock_guard lock(rules_mu_);
  auto it = rules_.find(stored);
  if (it == rules_.end()) return default_value;
  // The bare key goes in, so a targeting key's bucket does not depend on the namespace. The call
  // builds a temporary std::optional holding a copy of the rule, allow list included, under the
  // lock.
  return evaluate_flag(it->second, key, default_value, targeting_key);
}

Status MemoryConfigStore::set_flag_now(std::string_view key, FlagRule rule) {
  TOVIK_TRY(config::check_key(key));
  TOVIK_TRY(check_flag_rule(rule));
  std::string stored = ns_key(ns_, key);
  std::lock_guard lock(rules_mu_);
  rules_.insert_or_assign(std::move(stored), std::move(rule));
  return {};
}

Result<bool> MemoryConfigStore::delete_raw_now(std::string_view key) {
  TOVIK_TRY(config::check_key(key));
  const std::string stored = ns_key(ns_, key);
  std::lock_guard lock(values_mu_);
  return values_.erase(stored) > 0;
}

Result<bool> MemoryConfigStore::delete_flag_now(std::string_view key) {
  TOVIK_TRY(config::check_key(key));
  const std::string stored = ns_key(ns_, key);
  std::lock_guard lock(rules_mu_);
  return rules_.erase(stored) > 0;
}

// The key is taken by value so that it lives in the coroutine frame, where the view passed on
// stays valid.
asio::awaitable<Result<std::optional<std::string>>> MemoryConfigStore::get_raw(std::string key) {
  co_return get_raw_now(key);
}
asio::awaitable<Status> MemoryConfigStore::set_raw(std::string key, std::string value) {
  co_return set_raw_now(key, std::move(value));
}
asio::awaitable<bool> MemoryConfigStore::flag(std::string key, bool default_value,
                                              std::optional<std::string> targeting_key) {
  co_return flag_now(key, default_value, targeting_key);
}
asio::awaitable<Status> MemoryConfigStore::set_flag(std::string key, FlagRule rule) {
  co_return set_flag_now(key, std::move(rule));
}
asio::awaitable<Result<bool>> MemoryConfigStore::delete_raw(std::string key) { co_return delete_raw_now(key); }
asio::awaitable<Result<bool>> MemoryConfigStore::delete_flag(std::string key) { co_return delete_flag_now(key); }

}  // namespace tovik
