// The publish/subscribe methods. Every rule on topics and payloads is the provider's; a subscription's
// stream becomes a Subscription, the async iterator of subscription.cpp.
#include <string>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "exceptions.hpp"
#include "pubsub/provider.hpp"
#include "subscription.hpp"
#include "values.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tovik::py {
namespace {

asio::awaitable<Status> pubsub_publish_body(std::shared_ptr<Tovik> rt, std::string topic, Bytes payload) {
  co_return co_await rt->pubsub()->publish(std::move(topic), std::move(payload));
}

// For the PostgreSQL provider this waits until its listener listens on the topic's channel, so every
// payload published after it resolved reaches the subscription.
asio::awaitable<Result<NewSubscription>> pubsub_subscribe_body(std::shared_ptr<Tovik> rt, std::string topic) {
  TOVIK_CO_ASSIGN_OR_RETURN(SubscriptionStream stream, co_await rt->pubsub()->subscribe(std::move(topic)));
  co_return NewSubscription{std::move(stream)};
}

constexpr Declaration pubsub_publish_decl{
    "pubsub_publish",
    {"topic", "payload"},
    "Publish a payload to a realtime topic; returns once it is sent, without waiting for any delivery."};
PyObject* pubsub_publish_op(const ClientRecord& client, std::string topic, std::string payload) {
  // Its latency runs from the call to the subscriber: a publish goes out at once, never held for a batch.
  return spawn_awaitable_at_once(pubsub_publish_body(client.runtime, std::move(topic), Bytes(std::move(payload))));
}

constexpr Declaration pubsub_subscribe_decl{
    "pubsub_subscribe",
    {"topic"},
    "Subscribe to a realtime topic. `await`s registration, then yields a\n"
    "[`Subscription`] usable as `async for payload in subscription:`."};
PyObject* pubsub_subscribe_op(const ClientRecord& client, std::string topic) {
  return spawn_awaitable(pubsub_subscribe_body(client.runtime, std::move(topic)));
}

constexpr Declaration pubsub_channel_decl{
    "pubsub_channel",
    {"topic"},
    "The Postgres `LISTEN`/`NOTIFY` channel a topic maps to. Pure and cheap: it\n"
    "touches no connection. Prefer `pubsub_subscribe`."};
PyObject* pubsub_channel_op(const ClientRecord& client, std::string topic) {
  Result<std::string> channel = client.runtime->pubsub()->channel(topic);
  if (channel) return new_str(*channel);
  PyRef exception = PyRef::steal(to_py_err(std::move(channel).error()));
  if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

}  // namespace

namespace methods {
constinit const ClientMethod pubsub_publish = client_method<pubsub_publish_decl, pubsub_publish_op>();
constinit const ClientMethod pubsub_subscribe = client_method<pubsub_subscribe_decl, pubsub_subscribe_op>();
constinit const ClientMethod pubsub_channel = sync_client_method<pubsub_channel_decl, pubsub_channel_op>();
}  // namespace methods

}  // namespace tovik::py
