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
  // The task must not throw. Callable from any thread; never throws. Where no thread can be had for it
  // (the pool has none and the machine refuses one), `refused` is called instead, at most once and
  // never with the task run: at the call, or later for a task that waited while the lane's last
  // running task found no thread to go on with. Tasks still waiting or running when the lane goes keep
  // what they need of it.
  void submit(std::function<void()> task, std::function<void(const StartFailure&)> refused) noexcept {
    try {
      std::lock_guard lock(state_->mu);
      if (state_->running == state_->limit) {
        state_->waiting.push_back(Waiting{std::move(task), std::move(refused)});
        return;
      }
      ++state_->running;
    } catch (...) {
      refused(start_failure_of_current_exception("a task of the pool for blocking work"));
      return;
    }
    run_from(state_, Waiting{std::move(task), std::move(refused)});
  }

 private:
  struct Waiting {
    std::function<void()> task;
    std::function<void(const StartFailure&)> refused;
  };
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::mutex mu;
    // guarded by mu
    std::size_t running = 0;
    std::deque<Waiting> waiting;
  };

  // One pool thread runs `first`, then whatever waits next, until the queue is empty. `first` holds
  // one of the lane's places already.
  static void run_from(const std::shared_ptr<State>& state, Waiting first) noexcept {
    auto refused = std::move(first.refused);
    auto drain = [state, next = std::move(first.task)]() mutable {
      while (next) {
        next();
        next = nullptr;
        std::lock_guard lock(state->mu);
        if (state->waiting.empty()) {
          --state->running;
        } else {
          next = std::move(state->waiting.front().task);
          state->waiting.pop_front();
        }
      }
    };
    // Memory for the pool's task may not be had either.
    const Started<void> submitted = [&]() noexcept -> Started<void> {
      try {
        return runtime().blocking().submit(std::move(drain));
      } catch (...) {
        return tl::unexpected(start_failure_of_current_exception("a task of the pool for blocking work"));
      }
    }();
    if (submitted) return;
    refused(submitted.error());
    // Its place is given up. Tasks that queued behind it are taken by the lane's other running tasks;
    // where none runs, nothing would ever take them, so they are refused as well.
    std::deque<Waiting> stranded;
    {
      std::lock_guard lock(state->mu);
      if (--state->running == 0) stranded.swap(state->waiting);
    }
    for (auto& w : stranded) w.refused(submitted.error());
  }

  std::shared_ptr<State> state_;
};

namespace detail {
template <class R, class F>
struct LaneInitiation {
  BoundedLane* lane;
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<F> fn, std::shared_ptr<BlockingOutcome<R>> out) const noexcept {
    std::shared_ptr<Handler> shared;
    try {
      shared = std::make_shared<Handler>(std::move(handler));
      auto refused = [shared, out](const StartFailure& failure) { deliver_refusal(shared, out, failure); };
      lane->submit(blocking_task<R>(shared, std::move(fn), out), std::move(refused));
    } catch (...) {
      // Nothing was handed to the lane: the refusal is this call's.
      if (shared) deliver_refusal(std::move(shared), std::move(out), start_failure_of_current_exception("a thread"));
    }
  }
};
}  // namespace detail

// run_blocking through a lane: the awaiting coroutine waits, without holding a thread, for a place in
// the lane and then for `fn`. Same rules as run_blocking (name the lambda before the co_await; an
// exception of fn is rethrown in the coroutine; where no thread can be had, fn never runs and the result
// is the refusal; a cancellation is not seen by this wait).
template <class F>
asio::awaitable<Started<std::invoke_result_t<F&>>> run_in_lane(BoundedLane& lane, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto shared_fn = std::make_shared<F>(std::move(fn));
  auto out = std::make_shared<Outcome>();
  const detail::LaneInitiation<R, F> initiation{&lane};
  std::shared_ptr<Outcome> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Outcome>)>(
          initiation, asio::use_awaitable, std::move(shared_fn), std::move(out));
  co_return detail::take(*outcome);
}

}  // namespace tovik::rt
