#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config_store/provider.hpp"
#include "config_store/rules.hpp"

namespace tovik::test {

// A fake environment for the override lookups: a map of variables, readable from any thread.
class FakeEnv {
 public:
  void set(const std::string& name, std::string value) {
    std::lock_guard lock(mu_);
    vars_[name] = std::move(value);
  }
  void unset(const std::string& name) {
    std::lock_guard lock(mu_);
    vars_.erase(name);
  }
  config::EnvLookup lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> vars_;
};

// What the config-store contract suite needs of one store implementation.
class ConfigHarness {
 public:
  virtual ~ConfigHarness() = default;
  // A store over empty data in the given namespace reading the given environment; skips or fails the
  // test when unavailable.
  virtual std::shared_ptr<ConfigStoreProvider> make(const std::string& ns, config::EnvLookup env) = 0;
};

struct ConfigHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<ConfigHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, ConfigContract, ::testing::Values(factory...),
// ConfigHarnessName).
class ConfigContract : public ::testing::TestWithParam<ConfigHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<ConfigStoreProvider> store(const std::string& ns = "");
  FakeEnv env_;

 private:
  std::unique_ptr<ConfigHarness> harness_;
};

inline void PrintTo(const ConfigHarnessFactory& f, std::ostream* os) { *os << f.name; }
inline std::string ConfigHarnessName(const ::testing::TestParamInfo<ConfigHarnessFactory>& info) {
  return info.param.name;
}

}  // namespace tovik::test
