#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ratelimit/provider.hpp"

namespace tovik::test {

// What the rate-limit contract suite needs of one limiter implementation.
class RateLimitHarness {
 public:
  virtual ~RateLimitHarness() = default;
  // A limiter over empty state in the given namespace; skips or fails the test when unavailable.
  virtual std::shared_ptr<RateLimitProvider> make(const std::string& ns, bool fail_open) = 0;
};

struct RateLimitHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<RateLimitHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, RateLimitContract, ::testing::Values(factory...),
// RateLimitHarnessName).
class RateLimitContract : public ::testing::TestWithParam<RateLimitHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<RateLimitProvider> limiter(const std::string& ns = "", bool fail_open = true);

 private:
  std::unique_ptr<RateLimitHarness> harness_;
};

inline void PrintTo(const RateLimitHarnessFactory& f, std::ostream* os) { *os << f.name; }

inline std::string RateLimitHarnessName(const ::testing::TestParamInfo<RateLimitHarnessFactory>& info) {
  return info.param.name;
}

}  // namespace tovik::test
