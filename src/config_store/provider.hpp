#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "config_store/flag_rule.hpp"
#include "error.hpp"

namespace tovik {

// Raw configuration values (text per key, overridable from the environment) and feature-flag rules, two
// independent kinds of data under the same keys.
//
// Keys are the caller's keys; a store keeps them under ns_key(namespace, key). Every operation but
// `flag` first applies the key rule: Invalid "config key must not be empty" or "config key is {} bytes;
// max is 256". A database-backed store adds Unavailable (retryable) and Backend for database failures.
// All operations may run concurrently from any thread. A cancelled operation stops at its next wait; a
// write may or may not have happened.
class ConfigStoreProvider {
 public:
  virtual ~ConfigStoreProvider() = default;

  // The value of "TOVIK_CFG_{key}", else of "TOVIK_CFG_{KEY}" (a-z upper-cased), else the stored value,
  // else absent. Variables whose value is not UTF-8 are skipped.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) = 0;
  // Stores a value, replacing any earlier one; never touches the environment, so a set override keeps
  // winning. Limit "config value is {} bytes; max is 65536".
  [[nodiscard]] virtual asio::awaitable<Status> set_raw(std::string key, std::string value) = 0;
  // Evaluates the flag's rule for a targeting key; default_value when no rule is stored (or a store
  // cannot read it). Never fails; any key, empty or long, is accepted.
  [[nodiscard]] virtual asio::awaitable<bool> flag(std::string key, bool default_value,
                                                   std::optional<std::string> targeting_key) = 0;
  // Stores a rule, replacing any earlier one. The rule's own checks: Limit "AllowList has {} entries;
  // max is 10000", Limit "an AllowList entry exceeds 256 bytes", Invalid "Percent(p) must have p in
  // 0..=100".
  [[nodiscard]] virtual asio::awaitable<Status> set_flag(std::string key, FlagRule rule) = 0;
  // Whether a value was stored under the key. Rules are untouched.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> delete_raw(std::string key) = 0;
  // Whether a rule was stored under the key. Values are untouched.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> delete_flag(std::string key) = 0;
};

}  // namespace tovik
