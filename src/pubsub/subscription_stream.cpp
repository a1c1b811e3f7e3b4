#include "pubsub/provider.hpp"

namespace tovik {

SubscriptionStream& SubscriptionStream::operator=(SubscriptionStream&& other) noexcept {
  if (this != &other) {
    release();
    receiver_ = std::move(other.receiver_);
    guard_ = std::move(other.guard_);
    home_ = other.home_;
  }
  return *this;
}

void SubscriptionStream::release() noexcept {
  // Receiver first: a guard that reports the departure must find the receiver count already lowered.
  receiver_ = rt::BroadcastReceiver<Bytes>();
  guard_.reset();
}

std::optional<StreamEvent> SubscriptionStream::try_next() {
  using Kind = rt::Received<Bytes>::Kind;
  while (receiver_) {
    rt::Received<Bytes> got = receiver_.try_recv();
    switch (got.kind) {
      case Kind::Item:
        return StreamEvent{StreamEvent::Kind::Payload, std::move(got.item)};
      case Kind::Lagged:
        continue;
      case Kind::Empty:
      case Kind::Cancelled:
        return std::nullopt;
      case Kind::Closed:
        release();
        break;
    }
  }
  return StreamEvent{StreamEvent::Kind::Ended, {}};
}

asio::awaitable<StreamEvent> SubscriptionStream::next() {
  using Kind = rt::Received<Bytes>::Kind;
  while (receiver_) {
    rt::Received<Bytes> got = co_await receiver_.recv();
    switch (got.kind) {
      case Kind::Item:
        co_return StreamEvent{StreamEvent::Kind::Payload, std::move(got.item)};
      case Kind::Lagged:
        // What was overwritten is gone; the reader goes on with the oldest payload still held.
        continue;
      case Kind::Cancelled:
        co_return StreamEvent{StreamEvent::Kind::Cancelled, {}};
      case Kind::Closed:
      case Kind::Empty:
        release();
        break;
    }
  }
  co_return StreamEvent{StreamEvent::Kind::Ended, {}};
}

}  // namespace tovik
