#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backend.hpp"
#include "queue/provider.hpp"
#include "schedule/provider.hpp"

namespace tovik::test {

// What the scheduler contract suite needs of one scheduler implementation.
class ScheduleHarness {
 public:
  virtual ~ScheduleHarness() = default;
  // A scheduler over empty storage in the namespace, firing into `queue`; every scheduler made by one
  // harness shares that storage. Skips or fails the test when unavailable.
  virtual std::shared_ptr<ScheduleProvider> make(const std::string& ns, std::shared_ptr<QueueProvider> queue) = 0;
  virtual std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<ScheduleProvider>& s) = 0;
  // Puts every stored schedule `by` further into the past relative to the scheduler's "now".
  virtual void age(std::chrono::seconds by) = 0;
};

struct ScheduleHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<ScheduleHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, ScheduleContract, ::testing::Values(factory...),
// ScheduleHarnessName).
class ScheduleContract : public ::testing::TestWithParam<ScheduleHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<ScheduleProvider> scheduler(std::shared_ptr<QueueProvider> queue, const std::string& ns = "");
  ScheduleHarness& harness() { return *harness_; }
  void age(std::chrono::seconds by) { harness_->age(by); }

 private:
  std::unique_ptr<ScheduleHarness> harness_;
};

inline void PrintTo(const ScheduleHarnessFactory& f, std::ostream* os) { *os << f.name; }
inline std::string ScheduleHarnessName(const ::testing::TestParamInfo<ScheduleHarnessFactory>& info) {
  return info.param.name;
}

}  // namespace tovik::test
