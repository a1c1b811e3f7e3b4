#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/run_blocking.hpp"

namespace tovik::rt {

// A lane of the pool for blocking work that runs at most `limit` of its tasks at once; the others
// wait in order of arrival, holding no thread. For work whose cost in memory or processors must not
// multiply with the number of callers (one Argon2 computation holds tens of MiB for its whole run).
class BoundedLane {
 public:
  explicit BoundedLane(std::size_t limit) : state_(std::make_shared<State>(limit == 0 ? 1 : limit)) {}
  BoundedLane(const BoundedLane&) = delete;
  BoundedLane& operator=(const BoundedLane&) = delete;

  std::size_t limit() const noexcept { return state_->limit; }

  // Runs the task on the pool for blocking work once one of the lane's places is free; never inline.
  // The task must not throw. Callable from any thread. Tasks still waiting or running when the lane
  // goes keep what they need of it.
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->running == state_->limit) {
        state_->waiting.push_back(std::move(task));
        return;
      }
      ++state_->running;
    }
    // One pool thread runs the task, then whatever waits next, until the queue is empty.
    runtime().blocking().submit([state = state_, first = std::move(task)]() mutable {
      std::function<void()> next = std::move(first);
      while (next) {
        next();
        next = nullptr;
        std::lock_guard lock(state->mu);
        if (state->waiting.empty()) {
          --state->running;
        } else {
          next = std::move(state->waiting.front());
          state->waiting.pop_front();
        }
      }
    });
  }

 private:
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::mutex mu;
    // guarded by mu
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
template <class R, class F>
struct LaneInitiation {
  BoundedLane* lane;
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<F> fn) const {
    lane->submit(blocking_task<R>(std::move(handler), std::move(fn)));
  }
};
}  // namespace detail

// run_blocking through a lane: the awaiting coroutine waits, without holding a thread, for a place in
// the lane and then for `fn`. Same rules as run_blocking (name the lambda before the co_await; an
// exception of fn is rethrown in the coroutine; a cancellation is not seen by this wait).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_in_lane(BoundedLane& lane, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto shared_fn = std::make_shared<F>(std::move(fn));
  const detail::LaneInitiation<R, F> initiation{&lane};
  std::shared_ptr<Outcome> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Outcome>)>(
          initiation, asio::use_awaitable, std::move(shared_fn));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace tovik::rt
