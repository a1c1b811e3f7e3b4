#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/provider.hpp"
#include "backend.hpp"

namespace tovik::test {

// What the auth contract suite needs of one provider implementation.
class AuthHarness {
 public:
  virtual ~AuthHarness() = default;
  // A provider over empty data in the given namespace; providers of one harness share their storage
  // (one database), so namespaces are what keeps them apart.
  virtual std::shared_ptr<AuthProvider> make(const std::string& ns) = 0;
  // The descriptor of a provider `make` returned.
  virtual std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<AuthProvider>& p) = 0;
  // Lets the provider's clock move forward: a manual clock is advanced, a server's clock waited for.
  virtual void advance(std::chrono::milliseconds by) = 0;
};

struct AuthHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<AuthHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, AuthContract, ::testing::Values(factory...), AuthHarnessName).
class AuthContract : public ::testing::TestWithParam<AuthHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<AuthProvider> provider(const std::string& ns = "");
  std::shared_ptr<BackendDescriptor> descriptor(const std::shared_ptr<AuthProvider>& p) {
    return harness_->descriptor_of(p);
  }
  void advance(std::chrono::milliseconds by) { harness_->advance(by); }

 private:
  std::unique_ptr<AuthHarness> harness_;
};

inline void PrintTo(const AuthHarnessFactory& f, std::ostream* os) { *os << f.name; }

inline std::string AuthHarnessName(const ::testing::TestParamInfo<AuthHarnessFactory>& info) {
  return info.param.name;
}

}  // namespace tovik::test
