#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend.hpp"
#include "queue/provider.hpp"

namespace tovik {

inline void PrintTo(const QueueDepth& d, std::ostream* os) {
  *os << "{visible " << d.visible << ", in_flight " << d.in_flight << ", delayed " << d.delayed << "}";
}

}  // namespace tovik

namespace tovik::test {

struct QueueSettings {
  std::string ns;
  Duration dedup_window = Duration::from_secs(300);
  Duration retention = Duration::from_secs(604'800);
};

// What the job-queue contract suite needs of one queue implementation.
class QueueHarness {
 public:
  virtual ~QueueHarness() = default;
  // A queue over empty storage; every queue made by one harness shares that storage. Returns the queue,
  // whose descriptor is the same object. Skips or fails the test when unavailable.
  virtual std::shared_ptr<QueueProvider> make(const QueueSettings& settings) = 0;
  virtual std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<QueueProvider>& queue) = 0;
  // Moves the queue's notion of "now" forward, so leases, delays and windows are tested without sleeping.
  virtual void advance(std::chrono::milliseconds by) = 0;
  // Seconds until the job becomes due, read from storage; nothing when the harness cannot look.
  virtual std::optional<double> seconds_until_due(const JobId&) { return std::nullopt; }
  // How far the storage's clock may run on its own during a test step: 0 for a clock that stands still.
  virtual double due_slack_secs() const { return 0; }
};

struct QueueHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<QueueHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, QueueContract, ::testing::Values(factory...), QueueHarnessName).
class QueueContract : public ::testing::TestWithParam<QueueHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<QueueProvider> queue(const QueueSettings& settings = {});
  QueueHarness& harness() { return *harness_; }
  void advance(std::chrono::milliseconds by) { harness_->advance(by); }

 private:
  std::unique_ptr<QueueHarness> harness_;
};

inline void PrintTo(const QueueHarnessFactory& f, std::ostream* os) { *os << f.name; }

inline std::string QueueHarnessName(const ::testing::TestParamInfo<QueueHarnessFactory>& info) {
  return info.param.name;
}

}  // namespace tovik::test
