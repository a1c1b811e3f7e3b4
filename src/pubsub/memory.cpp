/*
 * Checks a topic, turns it into a namespaced channel name and uses that name to find the broadcast
 * sender in the map. Publishing and subscribing derive the name alike, which is how they meet.
 * Both do so before locking, so a rejected call leaves the map untouched.
 */
#include "pubsub/memory.hpp"

#include "keys.hpp"
#include "pubsub/rules.hpp"

namespace tovik {

MemoryPubSub::MemoryPubSub(std::string ns) : ns_(std::move(ns)) {}

Result<std::string> MemoryPubSub::channel(std::string_view topic) const {
  TOVIK_TRY(pubsub::check_topic(topic));
  return pubsub::channel_for_topic(ns_key(ns_, topic));
}

Status MemoryPubSub::publish_now(std::string_view topic, Bytes payload) {
  TOVIK_TRY(pubsub::check_topic(topic));
  TOVIK_TRY(pubsub::check_payload(payload.view()));
  const std::string name = pubsub::channel_for_topic(ns_key(ns_, topic));
  std::lock_guard lock(mu_);
  auto it = channels_.find(name);
  // A topic without a channel still succeeds. Erasing under the same lock as the failed send keeps
  // a new subscriber from joining in between and losing its channel.
  if (it != channels_.end() && !it->second.send(std::move(payload))) channels_.erase(it);
  return {};
}

Result<SubscriptionStream> MemoryPubSub::subscribe_now(std::string_view topic) {
  TOVIK_TRY(pubsub::check_topic(topic));
  std::string name = pubsub::channel_for_topic(ns_key(ns_, topic));
  std::lock_guard lock(mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    it = channels_.emplace(std::move(name), rt::BroadcastSender<Bytes>(pubsub::kChannelCapacity)).first;
  }
  // Still under the lock: a sweep running before this receiver exists would erase the new channel.
  return SubscriptionStream(it->second.subscribe());
}

void MemoryPubSub::sweep_now() {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [](const auto& entry) { return entry.second.receiver_count() == 0; });
}

std::size_t MemoryPubSub::channel_count() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

asio::awaitable<Status> MemoryPubSub::publish(std::string topic, Bytes payload) {
  // The coroutine frame owns the topic, so the view passed on stays valid.
  co_return publish_now(topic, std::move(payload));
}

asio::awaitable<Result<SubscriptionStream>> MemoryPubSub::subscribe(std::string topic) {
  co_return subscribe_now(topic);
}

asio::awaitable<Status> MemoryPubSub::sweep() {
  sweep_now();
  co_return Status{};
}

}  // namespace tovik
