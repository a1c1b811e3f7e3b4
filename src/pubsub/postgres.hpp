#pragma once

#include <mutex>
#include <string>

#include "backend.hpp"
#include "pg/pool.hpp"
#include "pubsub/broker.hpp"
#include "pubsub/provider.hpp"
#include "rt/async_mutex.hpp"

namespace tovik {

// Pub/sub across every process on the database through LISTEN/NOTIFY. publish is one pg_notify on a
// pooled connection; subscribers are served by one listener task per provider, which holds the
// provider's single LISTEN connection (opened by the first subscribe, from the connection string alone,
// outside the pool), listens on each channel that has subscribers in this process and fans every
// notification out to them. Delivery is at most once: what is published while no connection listens
// (before a subscribe resolved, during a reconnect) is lost, and nothing is stored.
//
// When the LISTEN connection fails, the task opens a new one every second until it succeeds, listens
// again on every channel, and existing streams go on receiving without doing anything. Subscribes made
// meanwhile wait for that; they stay cancellable. When the machine refuses an attempt what it needs (a
// thread for the name lookup, a descriptor), the subscribes waiting then fail with Unavailable naming
// it ("could not start a thread: ...") within about a second, and the attempts go on.
//
// publish is measured ("pubsub" metrics, every outcome, the refused ones included); a successful
// subscribe only adds to tovik_ops_total. Errors beyond the topic and payload rules: Unavailable or
// Backend from the database (map_db_error); Unavailable "pubsub broker has stopped" and "pubsub broker
// dropped before acknowledging" should the listener task end while the provider lives.
class PostgresPubSub final : public PubSubProvider, public BackendDescriptor {
 public:
  // `listen_url` serves only the listener's own connection. Touches no database.
  PostgresPubSub(std::string listen_url, std::string ns, DbPool pool);
  // The same with the listener connections opened by `open_listener` instead of from a URL.
  PostgresPubSub(pubsub::ListenerOpener open_listener, std::string ns, DbPool pool);

  Result<std::string> channel(std::string_view topic) const override;
  asio::awaitable<Status> publish(std::string topic, Bytes payload) override;
  asio::awaitable<Result<SubscriptionStream>> subscribe(std::string topic) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Pubsub; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "at-most-once, non-durable"; }

 private:
  asio::awaitable<Status> publish_op(std::string topic, Bytes payload);
  // The listener task's command queue, starting the task (and opening its connection) on first use.
  asio::awaitable<Result<pubsub::CommandSender>> broker();

  // constant after construction
  const pubsub::ListenerOpener open_listener_;
  const std::string ns_;
  const DbPool pool_;

  // Lets one caller at a time start the listener task; the others wait and use its outcome.
  rt::AsyncMutex start_mu_;
  std::mutex broker_mu_;
  // guarded by broker_mu_; set at most once, never cleared
  pubsub::CommandSender broker_;
};

}  // namespace tovik
