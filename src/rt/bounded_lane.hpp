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
// Between two of its tasks the lane gives its thread back: the next one queues on the pool behind the
// blocking work that waits already (file operations, name lookups), so that a long run of the lane's
// tasks never keeps that work from the pool's threads.
class BoundedLane {
 public:
  explicit BoundedLane(std::size_t limit) : state_(std::make_shared<State>(limit == 0 ? 1 : limit)) {}
  BoundedLane(const BoundedLane&) = delete;
  BoundedLane& operator=(const BoundedLane&) = delete;

  std::size_t limit() const noexcept { return state_->limit; }

  // Runs the task on the pool for blocking work once one of the lane's places is free; never inline.
  // The task must not throw. Callable from any thread; never throws. Where no thread can be had for it,
  // or no memory to queue it, `refused` is called instead, at most once and never with the task run:
  // at the call, or later: for a task that waited for a busy thread of the pool longer than
  // kBusyThreadWait, or that waited in the lane while its last running task found no thread to go on
  // with. Tasks still waiting or running when the lane goes keep what they need of it.
  void submit(std::function<void()> task, std::function<void(const StartFailure&)> refused) noexcept {
    Entry entry{std::move(task), std::move(refused)};
    try {
      std::lock_guard lock(state_->mu);
      if (state_->running == state_->limit) {
        // Moves the entry only once the queue has room for it.
        state_->waiting.push_back(std::move(entry));
        return;
      }
      ++state_->running;
    } catch (...) {
      entry.refused(start_failure_of_current_exception("a task of the pool for blocking work"));
      return;
    }
    hand_to_pool(state_, std::move(entry), true);
  }

 private:
  struct Entry {
    std::function<void()> task;
    std::function<void(const StartFailure&)> refused;
  };
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::mutex mu;
    // guarded by mu
    std::size_t running = 0;
    std::deque<Entry> waiting;
  };

  // What the pool runs for one entry: its task, then the lane's place passed on.
  struct Step {
    std::shared_ptr<State> state;
    Entry entry;

    void operator()() noexcept {
      entry.task();
      entry.task = nullptr;
      pass_place(state);
    }
    static void refuse(std::function<void()>& unrun, const StartFailure& failure) noexcept {
      Step* step = unrun.target<Step>();
      step->entry.refused(failure);
      give_up_place(step->state, failure);
    }
  };

  // Hands an entry that holds one of the lane's places to the pool: a first one as a new task there,
  // the next one after a task of the lane from the thread that ran it.
  static void hand_to_pool(const std::shared_ptr<State>& state, Entry entry, bool first) noexcept {
    Started<Runtime*> rt = start_runtime();
    std::function<void()> step;
    if (rt) {
      try {
        // Made empty and filled after: memory for it may not be had, and the entry is kept to be refused.
        step = Step{state, Entry{}};
      } catch (...) {
        rt = tl::unexpected(start_failure_of_current_exception("a task of the pool for blocking work"));
      }
    }
    if (!rt) {
      entry.refused(rt.error());
      give_up_place(state, rt.error());
      return;
    }
    step.target<Step>()->entry = std::move(entry);
    if (first) {
      (*rt)->blocking().submit(std::move(step), &Step::refuse, kBusyThreadWait);
    } else {
      (*rt)->blocking().requeue(std::move(step), &Step::refuse);
    }
  }

  // After a task of the lane: its place goes to the entry that waits next, if any.
  static void pass_place(const std::shared_ptr<State>& state) noexcept {
    Entry next;
    {
      std::lock_guard lock(state->mu);
      if (state->waiting.empty()) {
        --state->running;
        return;
      }
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    hand_to_pool(state, std::move(next), false);
  }

  // A place whose entry was refused. Entries that queued behind it are taken by the lane's other running
  // tasks; where none runs, nothing would ever take them, so they are refused as well.
  // One at a time, each refused outside the lock: a deque to take them all at once would need memory.
  static void give_up_place(const std::shared_ptr<State>& state, const StartFailure& failure) noexcept {
    bool holding = true;
    for (;;) {
      Entry stranded;
      {
        std::lock_guard lock(state->mu);
        if (holding) --state->running;
        holding = false;
        if (state->running != 0 || state->waiting.empty()) return;
        stranded = std::move(state->waiting.front());
        state->waiting.pop_front();
      }
      stranded.refused(failure);
    }
  }

  std::shared_ptr<State> state_;
};

namespace detail {
template <class R, class F>
struct LaneInitiation {
  BoundedLane* lane;
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<F> fn, std::shared_ptr<BlockingOutcome<R>> out) const noexcept {
    const std::shared_ptr<Handler> shared = share_until_had(handler);
    try {
      auto refused = [shared, out](const StartFailure& failure) { deliver_refusal(shared, out, failure); };
      lane->submit(BlockingTask<R, Handler, F>{shared, std::move(fn), out}, std::move(refused));
    } catch (...) {
      // Nothing was handed to the lane: the refusal is this call's.
      deliver_refusal(shared, out, start_failure_of_current_exception("a thread"));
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
