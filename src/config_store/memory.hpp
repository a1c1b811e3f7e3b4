#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "config_store/provider.hpp"
#include "config_store/rules.hpp"

namespace tovik {

// The in-process config store: a value map and a rule map, each behind its own mutex held for a whole
// operation, so operations on values never wait for operations on rules. Nothing expires, nothing is
// shared with other processes; records no metrics.
class MemoryConfigStore final : public ConfigStoreProvider, public BackendDescriptor {
 public:
  explicit MemoryConfigStore(std::string ns, config::EnvLookup env = config::process_environment());

  asio::awaitable<Result<std::optional<std::string>>> get_raw(std::string key) override;
  asio::awaitable<Status> set_raw(std::string key, std::string value) override;
  asio::awaitable<bool> flag(std::string key, bool default_value, std::optional<std::string> targeting_key) override;
  asio::awaitable<Status> set_flag(std::string key, FlagRule rule) override;
  asio::awaitable<Result<bool>> delete_raw(std::string key) override;
  asio::awaitable<Result<bool>> delete_flag(std::string key) override;

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Config; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process"; }

  // The synchronous bodies of the operations above.
  Result<std::optional<std::string>> get_raw_now(std::string_view key);
  Status set_raw_now(std::string_view key, std::string value);
  bool flag_now(std::string_view key, bool default_value, const std::optional<std::string>& targeting_key);
  Status set_flag_now(std::string_view key, FlagRule rule);
  Result<bool> delete_raw_now(std::string_view key);
  Result<bool> delete_flag_now(std::string_view key);

 private:
  // constant after construction
  const std::string ns_;
  const config::EnvLookup env_;

  // guarded by values_mu_
  std::mutex values_mu_;
  std::unordered_map<std::string, std::string> values_;

  // guarded by rules_mu_
  std::mutex rules_mu_;
  std::unordered_map<std::string, FlagRule> rules_;
};

}  // namespace tovik
