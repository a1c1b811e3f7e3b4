#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pubsub/provider.hpp"

namespace tovik::test {

// What the pub/sub contract suite needs of one provider implementation.
class PubSubHarness {
 public:
  virtual ~PubSubHarness() = default;
  // A provider in the given namespace; providers of one harness share their delivery medium (the same
  // database), so they behave like processes of one application. Skips or fails the test when
  // unavailable.
  virtual std::shared_ptr<PubSubProvider> make(const std::string& ns) = 0;
  // Whether a subscriber never sees a payload published before its subscribe resolved. The PostgreSQL
  // provider's listener takes a new subscriber's command before notifications it already holds, so one
  // that joins a channel this process already listens on may also get those.
  virtual bool starts_exactly() const = 0;
};

struct PubSubHarnessFactory {
  std::string name;
  std::function<std::unique_ptr<PubSubHarness>()> make;
};

// Instantiate with INSTANTIATE_TEST_SUITE_P(Name, PubSubContract, ::testing::Values(factory...),
// PubSubHarnessName).
class PubSubContract : public ::testing::TestWithParam<PubSubHarnessFactory> {
 protected:
  void SetUp() override;
  std::shared_ptr<PubSubProvider> provider(const std::string& ns = "");
  bool starts_exactly() const { return harness_->starts_exactly(); }

 private:
  std::unique_ptr<PubSubHarness> harness_;
};

inline void PrintTo(const PubSubHarnessFactory& f, std::ostream* os) { *os << f.name; }
inline std::string PubSubHarnessName(const ::testing::TestParamInfo<PubSubHarnessFactory>& info) {
  return info.param.name;
}

// The next payload of `stream` as text, waiting at most `patience`; nullopt (after cancelling the read)
// when none came or the stream ended. `ended`, when given, tells the two apart.
std::optional<std::string> next_payload(SubscriptionStream& stream,
                                        std::chrono::milliseconds patience = std::chrono::seconds(10),
                                        bool* ended = nullptr);
// The next payload of `stream`, passing over `earlier` when it comes first.
std::optional<std::string> next_payload_after(SubscriptionStream& stream, const std::string& earlier);
// Subscribes or fails the test (returning the always-empty stream).
SubscriptionStream subscribe_or_fail(PubSubProvider& provider, const std::string& topic);

}  // namespace tovik::test
