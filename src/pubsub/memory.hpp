#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "pubsub/provider.hpp"

namespace tovik {

// Pub/sub within one process: one broadcast channel per channel name, created by the first subscribe
// of its topic. A channel is dropped by the publish or the sweep that finds it without receivers, so a
// stream never sees its channel closed while the provider lives; streams end only when the provider is
// released, after delivering what they hold. One mutex guards the map for each whole operation and is
// never held across a wait; sending never waits for a slow subscriber. Records no metrics.
class MemoryPubSub final : public PubSubProvider, public BackendDescriptor {
 public:
  explicit MemoryPubSub(std::string ns);

  Result<std::string> channel(std::string_view topic) const override;
  asio::awaitable<Status> publish(std::string topic, Bytes payload) override;
  asio::awaitable<Result<SubscriptionStream>> subscribe(std::string topic) override;

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Pubsub; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, no cross-process delivery"; }
  // Drops the channels whose subscribers are all gone. Never fails.
  asio::awaitable<Status> sweep() override;

  // The synchronous bodies of the operations above; the awaitable forms only wrap them.
  Status publish_now(std::string_view topic, Bytes payload);
  Result<SubscriptionStream> subscribe_now(std::string_view topic);
  void sweep_now();
  // How many channels the map holds (for tests of the sweep).
  std::size_t channel_count() const;

 private:
  // constant after construction
  const std::string ns_;

  // guarded by mu_
  mutable std::mutex mu_;
  std::unordered_map<std::string, rt::BroadcastSender<Bytes>> channels_;
};

}  // namespace tovik
