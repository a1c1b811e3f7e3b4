#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/completion.hpp"

namespace tovik::rt {

// Coroutines waiting in line for something their owner hands out: a lock, a connection, a message.
// Each waiter ends exactly once, with a value of type T: the value the owner hands to the first in
// line (or to everyone at once), or the value the waiter named for its cancellation when its
// coroutine is cancelled while it waits. A waiter that ended before it began to wait (handed a value
// at once, or abandoned because it was cancelled before) returns that value without suspending.
//
// The queue has no lock of its own. Its owner keeps it under the std::mutex that guards what the
// waiters wait for, so that "take it or join the line" and "hand it to the first in line" are each
// one step; every member except wait() is called with that mutex held. wait() takes the mutex
// itself, and so does the cancellation path.
//
// Resumption: a waiter always resumes on its own executor and never inline in the call that ended
// it (deferred: on a thread of that executor, once the current handler returns), so a handover
// never runs the waiter's code under the owner's mutex. A value whose delivery is dropped unrun (the
// executor is shutting down) is destroyed, so a value that releases what it holds when destroyed (a
// lock guard, a pooled connection) loses nothing.
//
// The queue, and the mutex given to wait(), must outlive every waiter and every cancellation of
// one; an owner held by shared_ptr keeps itself alive through wait()'s `keep_alive`.
template <class T>
class WaiterQueue {
  class Entry;

 public:
  // One waiter's place. Owned by the waiting coroutine and, while it is in line, by the queue.
  using Place = std::shared_ptr<Entry>;

  WaiterQueue() = default;
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  // Joins the end of the line. The waiter is in line at once: hand-overs may reach it before it
  // waits.
  Place push() {
    auto place = std::make_shared<Entry>();
    place->queued_ = true;
    place->position_ = line_.insert(line_.end(), place);
    return place;
  }

  bool empty() const noexcept { return line_.empty(); }
  std::size_t size() const noexcept { return line_.size(); }

  // Ends the first waiter in line with make()'s value and returns true; returns false without
  // calling make() when nobody waits (so a value that owns something is only made for a taker).
  template <class Make>
  bool wake_first(Make&& make) {
    if (line_.empty()) return false;
    Place place = std::move(line_.front());
    line_.pop_front();
    place->queued_ = false;
    place->finish(make());
    return true;
  }

  // Ends every waiter in line, in line order, each with a value of its own from make().
  template <class Make>
  void wake_all(Make&& make) {
    while (wake_first(make)) {
    }
  }

  // Ends `place` with `value` when it is still in line (a time-out, a cancellation) and returns
  // true; returns false, dropping `value`, when it already ended.
  bool remove(const Place& place, T value) {
    if (!place->queued_) return false;
    line_.erase(place->position_);
    place->queued_ = false;
    place->finish(std::move(value));
    return true;
  }

  // Suspends until `place` ends and returns its value. Called without `mu` held; `mu` is the
  // owner's mutex guarding this queue. A cancellation of the awaiting coroutine (any type) while it
  // waits removes the place with `on_cancel`; a hand-over that reached it first wins, and the
  // caller then holds what it was handed. A cancellation that came before wait() is the caller's to
  // check. `keep_alive` is held by the cancellation handler, which may outlive the wait.
  asio::awaitable<T> wait(Place place, std::mutex& mu, T on_cancel, std::shared_ptr<void> keep_alive = {}) {
    const auto ex = co_await asio::this_coro::executor;
    // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
    auto initiation = Initiation{this, &mu, std::move(place), std::move(on_cancel), std::move(keep_alive), ex};
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiation), asio::use_awaitable);
    T value = co_await std::move(op);
    co_return value;
  }

 private:
  class Entry {
   private:
    friend class WaiterQueue;
    // The value goes to the waiting coroutine when it waits already, else it is kept for wait().
    void finish(T value) {
      if (auto c = std::move(completion_)) {
        c->deliver(std::move(value));
      } else {
        value_.emplace(std::move(value));
      }
    }
    // guarded by the owner's mutex
    bool queued_ = false;
    typename std::list<std::shared_ptr<Entry>>::iterator position_;
    std::optional<T> value_;
    std::unique_ptr<Completion<T>> completion_;
  };

  struct Cancel {
    WaiterQueue* queue;
    std::mutex* mu;
    Place place;
    std::optional<T> on_cancel;
    std::shared_ptr<void> keep_alive;
    void operator()(asio::cancellation_type type) {
      if ((type & asio::cancellation_type::all) == asio::cancellation_type::none || !on_cancel) return;
      std::lock_guard lock(*mu);
      T value = std::move(*on_cancel);
      on_cancel.reset();
      queue->remove(place, std::move(value));
    }
  };

  struct Initiation {
    WaiterQueue* queue;
    std::mutex* mu;
    Place place;
    T on_cancel;
    std::shared_ptr<void> keep_alive;
    asio::any_io_executor executor;

    template <class Handler>
    void operator()(Handler handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto completion = make_completion<T, Resume::Defer>(std::move(handler), executor);
      std::lock_guard lock(*mu);
      if (place->value_) {
        T value = std::move(*place->value_);
        place->value_.reset();
        completion->deliver(std::move(value));
        return;
      }
      place->completion_ = std::move(completion);
      // The slot is touched here, on the waiter's executor, which is where its cancellation is
      // emitted; the handler needs the mutex, which a handover on another thread may hold, and then
      // finds the place out of line and does nothing.
      if (slot.is_connected()) {
        slot.template emplace<Cancel>(Cancel{queue, mu, place, std::move(on_cancel), std::move(keep_alive)});
      }
    }
  };

  // guarded by the owner's mutex
  std::list<std::shared_ptr<Entry>> line_;
};

}  // namespace tovik::rt
