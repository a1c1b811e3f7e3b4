#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kv/provider.hpp"

namespace tovik::test {

// What the key-value contract suite needs of one store implementation.
class KvHarness {
 public:
  virtual ~KvHarness() = default;
  // A store over empty data in the given namespace; skips or fails the test when unavailable.
  virtual std::shared_ptr<KvProvider> make(const std::string& ns) = 0;
  // Moves the store's notion of "now" forward, so expiry is tested without sleeping.
  virtual void advance(std::chrono::seconds by) = 0;
};

struct KvHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<KvHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, KvContract, ::testing::Values(factory...), KvHarnessName).
class KvContract : public ::testing::TestWithParam<KvHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<KvProvider> store(const std::string& ns = "");
  void advance(std::chrono::seconds by) { harness_->advance(by); }

 private:
  std::unique_ptr<KvHarness> harness_;
};

inline void PrintTo(const KvHarnessFactory& f, std::ostream* os) { *os << f.name; }

inline std::string KvHarnessName(const ::testing::TestParamInfo<KvHarnessFactory>& info) { return info.param.name; }

}  // namespace tovik::test
