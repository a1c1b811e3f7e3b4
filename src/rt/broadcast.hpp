#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include "rt/waiter_queue.hpp"

namespace tovik::rt {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

// The state one sending side shares with its receivers: a ring of the last `capacity` items, the
// sequence number of the next send, and the receivers parked until that number moves.
template <class T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

 private:
  friend class BroadcastSender<T>;
  friend class BroadcastReceiver<T>;

  std::mutex mu_;
  // guarded by mu_
  std::vector<T> slots_;
  std::uint64_t tail_ = 0;  // sequence number of the next item sent
  std::size_t receivers_ = 0;
  bool closed_ = false;  // the sending side is gone
  // Receivers that found nothing to read; each is woken (true) by the next send or by the close.
  WaiterQueue<bool> waiters_;
};

}  // namespace detail

// What one receive gave.
template <class T>
struct Received {
  enum class Kind : std::uint8_t {
    // `item` holds the next item.
    Item,
    // The receiver fell behind: `missed` items were overwritten before it read them. Its next
    // receive gives the oldest item still retained.
    Lagged,
    // The sending side is gone and every retained item has been read.
    Closed,
    // try_recv only: nothing to read yet.
    Empty,
    // The receiving coroutine was cancelled; nothing was taken.
    Cancelled,
  };
  Kind kind = Kind::Closed;
  T item{};
  std::uint64_t missed = 0;
};

// The sending side of a bounded broadcast channel: every receiver reads every item, in the order sent,
// from a ring that retains the last `capacity` items. Sending never waits: when the ring is full the
// oldest item is overwritten, and a receiver that had not read it is told it lagged. Releasing the
// sending side closes the channel; its receivers read what is retained and then see Closed.
//
// Move-only; there is one sending side per channel. Its members may be called from any thread, also
// while receivers on other threads wait.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Stores the item and wakes every waiting receiver. False, storing nothing, when the channel has no
  // receiver at this moment.
  bool send(T item) {
    std::lock_guard lock(state_->mu_);
    if (state_->receivers_ == 0) return false;
    state_->slots_[state_->tail_ % state_->slots_.size()] = std::move(item);
    ++state_->tail_;
    state_->waiters_.wake_all([] { return true; });
    return true;
  }

  // A new receiver whose first item is the next one sent. Possible at any time, also after every
  // earlier receiver is gone.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu_);
    return state_->receivers_;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu_);
      state_->closed_ = true;
      state_->waiters_.wake_all([] { return true; });
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One reader of a broadcast channel, with its own read position. Move-only; one coroutine reads it at
// a time. Releasing it lowers the channel's receiver count at once.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next item, Lagged, Closed or Empty, without waiting.
  Received<T> try_recv() {
    std::lock_guard lock(state_->mu_);
    return take_locked();
  }

  // Waits for the next item, Lagged or Closed. Cancellation through the awaiting coroutine's slot (or
  // one already emitted when the call starts) gives Cancelled and takes nothing, so the item stays
  // for the next receive.
  asio::awaitable<Received<T>> recv() {
    for (;;) {
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Received<T>{Received<T>::Kind::Cancelled};
      typename WaiterQueue<bool>::Place place;
      Received<T> now;
      {
        std::lock_guard lock(state_->mu_);
        now = take_locked();
        if (now.kind == Received<T>::Kind::Empty) place = state_->waiters_.push();
      }
      if (!place) co_return now;
      const bool woken = co_await state_->waiters_.wait(std::move(place), state_->mu_, false, state_);
      if (!woken) co_return Received<T>{Received<T>::Kind::Cancelled};
    }
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  Received<T> take_locked() {
    Received<T> out;
    const std::uint64_t tail = state_->tail_;
    const std::uint64_t capacity = state_->slots_.size();
    if (next_ < tail) {
      const std::uint64_t oldest = tail > capacity ? tail - capacity : 0;
      if (next_ < oldest) {
        out.kind = Received<T>::Kind::Lagged;
        out.missed = oldest - next_;
        next_ = oldest;
        return out;
      }
      out.kind = Received<T>::Kind::Item;
      out.item = state_->slots_[next_ % capacity];
      ++next_;
      return out;
    }
    out.kind = state_->closed_ ? Received<T>::Kind::Closed : Received<T>::Kind::Empty;
    return out;
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu_);
      --state_->receivers_;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  // Sequence number of the next item to read; touched under the state's mutex.
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mu_);
  ++state_->receivers_;
  return BroadcastReceiver<T>(state_, state_->tail_);
}

}  // namespace tovik::rt
