/*
 * Carries publish and subscribe over PostgreSQL notifications. Publishing checks its input, hashes
 * the namespaced topic into a channel name and runs one statement on the pool. Subscribing derives
 * the same channel name, gets the listener task's command queue (starting the task if needed),
 * sends a command with a reply slot and waits for the answer. The receiver in that answer goes
 * into the returned stream, together with a guard that tells the task when the subscriber leaves.
 */
#include "pubsub/postgres.hpp"

#include "keys.hpp"
#include "obs.hpp"
#include "pubsub/pg_listener.hpp"
#include "pubsub/rules.hpp"

// g++ 12 reports asio's coroutine-frame operator delete as mismatched with its operator new in some
// coroutines (a known false positive of its inliner); the two are the frame's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::pubsub::postgres";
// The function form takes channel and payload as bound parameters, which the NOTIFY statement
// itself cannot do.
constexpr const char* kNotifySql = "SELECT pg_notify($1, $2)";
// How long opening the listener connection may take before the attempt counts as failed.
constexpr Duration kListenerConnectTimeout = Duration::from_secs(10);

// Sends Unsubscribe when the stream goes, after the stream released its receiver, so the listener task
// finds the lowered count.
class UnsubscribeOnRelease final : public SubscriptionGuard {
 public:
  UnsubscribeOnRelease(std::string channel, pubsub::CommandSender broker)
      : channel_(std::move(channel)), broker_(std::move(broker)) {}
  ~UnsubscribeOnRelease() override {
    // A task that has ended listens on nothing: failing to tell it is fine.
    (void)broker_.send(pubsub::UnsubscribeCommand{std::move(channel_)});
  }

 private:
  std::string channel_;
  pubsub::CommandSender broker_;
};

}  // namespace

// The lambda keeps its own copy of the URL because it is called more than once: for the first
// connection in broker(), and again by whoever start_broker hands it to.
PostgresPubSub::PostgresPubSub(std::string listen_url, std::string ns, DbPool pool)
    : PostgresPubSub(
          [url = std::move(listen_url)]() { return pubsub::PgListener::open(url, kListenerConnectTimeout); },
          std::move(ns), std::move(pool)) {}

PostgresPubSub::PostgresPubSub(pubsub::ListenerOpener open_listener, std::string ns, DbPool pool)
    : open_listener_(std::move(open_listener)), ns_(std::move(ns)), pool_(std::move(pool)) {}

Result<std::string> PostgresPubSub::channel(std::string_view topic) const {
  TOVIK_TRY(pubsub::check_topic(topic));
  return pubsub::channel_for_topic(ns_key(ns_, topic));
}

asio::awaitable<Status> PostgresPubSub::publish(std::string topic, Bytes payload) {
  Span span = Span::info("tovik.pubsub.publish", kTarget);
  if constexpr (Span::enabled()) {
    // Recorded before topic and payload are moved into publish_op; the span carries the topic only
    // as a hash.
    span.field("pubsub.topic_hash", key_hash(topic)).field("pubsub.payload_bytes", std::uint64_t{payload.size()});
  }
  return instrument_op<void>("pubsub", "publish", span, publish_op(std::move(topic), std::move(payload)));
}

asio::awaitable<Status> PostgresPubSub::publish_op(std::string topic, Bytes payload) {
  TOVIK_CO_TRY(pubsub::check_topic(topic));
  TOVIK_CO_TRY(pubsub::check_payload(payload.view()));
  pg::Params params{pubsub::channel_for_topic(ns_key(ns_, topic)), payload.view()};
  auto sent = co_await pool_.execute(kNotifySql, std::move(params));
  if (!sent) co_return fail(map_db_error(std::move(sent).error()));
  co_return Status{};
}

// broker_mu_ is a thread mutex, so it is released before each co_await; start_mu_ is the one held
// while the connection opens, which keeps concurrent first subscribers from opening several.
asio::awaitable<Result<pubsub::CommandSender>> PostgresPubSub::broker() {
  {
    std::lock_guard lock(broker_mu_);
    if (broker_) co_return broker_;
  }
  rt::AsyncMutex::Guard starting = co_await start_mu_.lock();
  if (!starting) co_return fail(Error::unavailable("subscribe cancelled"));
  {
    // A caller that waited for start_mu_ may find the queue already stored by the one before it;
    // without this second look it would start another listener task.
    std::lock_guard lock(broker_mu_);
    if (broker_) co_return broker_;
  }
  auto listener = co_await open_listener_();
  // Leaves broker_ empty, so the next caller to get start_mu_ makes a fresh attempt.
  if (!listener) co_return fail(map_db_error(std::move(listener).error()));
  pubsub::CommandSender started = pubsub::start_broker(std::move(*listener), open_listener_);
  std::lock_guard lock(broker_mu_);
  broker_ = started;
  co_return started;
}

asio::awaitable<Result<SubscriptionStream>> PostgresPubSub::subscribe(std::string topic) {
  TOVIK_CO_TRY(pubsub::check_topic(topic));
  std::string channel = pubsub::channel_for_topic(ns_key(ns_, topic));
  TOVIK_CO_ASSIGN_OR_RETURN(pubsub::CommandSender queue, co_await broker());
  auto [reply_to, reply] = pubsub::make_reply_slot();
  if (!queue.send(pubsub::SubscribeCommand{channel, std::move(reply_to)})) {
    co_return fail(Error::unavailable("pubsub broker has stopped"));
  }
  std::optional<pubsub::SubscribeAnswer> answer;
  const auto outcome = co_await reply.wait(answer);
  switch (outcome) {
    case pubsub::ReplyReceiver::Outcome::Cancelled:
      co_return fail(Error::unavailable("subscribe cancelled"));
    case pubsub::ReplyReceiver::Outcome::Dropped:
      co_return fail(Error::unavailable("pubsub broker dropped before acknowledging"));
    case pubsub::ReplyReceiver::Outcome::Answered:
      break;
  }
  if (!*answer) co_return fail(std::move(*answer).error());
  record_op_count("pubsub", "subscribe");
  // Must be read before queue is moved into the guard.
  asio::io_context* home = queue.home();
  auto guard = std::make_unique<UnsubscribeOnRelease>(std::move(channel), std::move(queue));
  co_return SubscriptionStream(std::move(**answer), std::move(guard), home);
}

}  // namespace tovik
