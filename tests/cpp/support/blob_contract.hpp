#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "blob/provider.hpp"

namespace tovik::test {

// What the object-store contract suite needs of one store implementation.
class BlobHarness {
 public:
  virtual ~BlobHarness() = default;
  // A store over empty data in the namespace, signing with the secret; skips or fails the test when
  // unavailable.
  virtual std::shared_ptr<BlobProvider> make(const std::string& ns, std::optional<std::string> secret) = 0;
  // Whether stores made by one harness share their data (false for a store of one process's memory).
  virtual bool shared() const { return true; }
};

struct BlobHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<BlobHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, BlobContract, ::testing::Values(factory...), BlobHarnessName).
class BlobContract : public ::testing::TestWithParam<BlobHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<BlobProvider> store(const std::string& ns = "",
                                      std::optional<std::string> secret = std::string("s3cret"));
  bool shared() const { return harness_->shared(); }

 private:
  std::unique_ptr<BlobHarness> harness_;
};

inline void PrintTo(const BlobHarnessFactory& f, std::ostream* os) { *os << f.name; }

inline std::string BlobHarnessName(const ::testing::TestParamInfo<BlobHarnessFactory>& info) { return info.param.name; }

}  // namespace tovik::test
