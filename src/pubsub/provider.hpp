#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "error.hpp"
#include "rt/broadcast.hpp"
#include "util/bytes.hpp"

namespace tovik {

// Released by a subscription stream right after its receiver, so that whoever fans payloads out sees
// the lowered receiver count when it hears of the departure.
class SubscriptionGuard {
 public:
  virtual ~SubscriptionGuard() = default;
};

// What one read of a subscription stream gave.
struct StreamEvent {
  enum class Kind : std::uint8_t {
    // `payload` holds the next payload.
    Payload,
    // The stream has ended: the provider closed the topic's channel, or this is the always-empty
    // stream. Every later read ends the same way.
    Ended,
    // The reading coroutine was cancelled; nothing was taken from the stream.
    Cancelled,
  };
  Kind kind = Kind::Ended;
  Bytes payload;
};

// The payloads of one subscription, in the order the provider received them, owned by the subscriber.
// A reader more than 1024 payloads behind loses the oldest without any signal and goes on with the
// oldest still retained. Releasing the stream releases its receiver (the provider keeps nothing more
// for it) and then its guard. Move-only; one coroutine reads it at a time, from any thread.
class SubscriptionStream {
 public:
  // The always-empty stream: every read reports the end.
  SubscriptionStream() = default;
  // `home`: the runtime context where payloads are handed to the receiver, when one task does that.
  explicit SubscriptionStream(rt::BroadcastReceiver<Bytes> receiver, std::unique_ptr<SubscriptionGuard> guard = {},
                              asio::io_context* home = nullptr)
      : receiver_(std::move(receiver)), guard_(std::move(guard)), home_(home) {}
  SubscriptionStream(SubscriptionStream&&) noexcept = default;
  SubscriptionStream& operator=(SubscriptionStream&& other) noexcept;
  SubscriptionStream(const SubscriptionStream&) = delete;
  SubscriptionStream& operator=(const SubscriptionStream&) = delete;
  ~SubscriptionStream() { release(); }

  // The next payload, waiting for one; Ended once the channel is closed and drained (the receiver and
  // guard are released then); Cancelled when the awaiting coroutine is cancelled, taking nothing.
  asio::awaitable<StreamEvent> next();

  // The next payload, or Ended, when one is ready now; nullopt when a read would have to wait.
  std::optional<StreamEvent> try_next();

  // True once the stream reported its end, and for the always-empty stream.
  bool ended() const noexcept { return !receiver_; }

  // The runtime context whose thread hands payloads to this stream, or null when they come from any
  // thread. A read waiting there is resumed by that thread itself instead of waking another one, which
  // saves a thread hop on every delivery to a reader that keeps up.
  asio::io_context* home() const noexcept { return home_; }

 private:
  void release() noexcept;

  rt::BroadcastReceiver<Bytes> receiver_;
  std::unique_ptr<SubscriptionGuard> guard_;
  asio::io_context* home_ = nullptr;
};

// Topic publish/subscribe: short text payloads pushed to every current subscriber of a topic.
//
// Topics are the caller's, before namespacing; the namespace goes into the channel name, so equal
// topics in different namespaces never meet. Every operation first applies the topic rule:
//   Invalid "pubsub topic must not be empty", Invalid "pubsub topic exceeds 256 bytes";
// publish then the payload rule:
//   Limit "pubsub payload is {} bytes; max is 7000", Invalid "pubsub payload must be valid UTF-8
//   (NOTIFY payloads are text)";
// all reported before any state or connection is touched. A database-backed provider adds Unavailable
// (retryable) and Backend for failures of its database.
//
// Delivery is at most once and nothing is stored: a subscriber receives what is published while its
// subscription is registered, nothing from before. All operations may run concurrently from any thread.
class PubSubProvider {
 public:
  virtual ~PubSubProvider() = default;

  // The channel name of `topic` in this provider's namespace ("tovik_" and 32 hex digits). Pure: no
  // I/O, no state.
  [[nodiscard]] virtual Result<std::string> channel(std::string_view topic) const = 0;

  // Hands the payload to the topic's subscribers. Success means it was accepted, not that anybody
  // received it; with nobody subscribed it is dropped. A cancelled publish stops at its next wait;
  // whether the payload went out is then unknown.
  [[nodiscard]] virtual asio::awaitable<Status> publish(std::string topic, Bytes payload) = 0;

  // Registers a subscriber of `topic`. Once it resolves, every payload published afterwards reaches the
  // returned stream. A cancelled subscribe registers nothing for the caller.
  [[nodiscard]] virtual asio::awaitable<Result<SubscriptionStream>> subscribe(std::string topic) = 0;
};

}  // namespace tovik
