#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/memory_pause.hpp"
#include "rt/runtime.hpp"
#include "rt/start_failure.hpp"

namespace tovik::rt {

namespace detail {
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
  std::optional<StartFailure> refused;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
  std::optional<StartFailure> refused;
};

// Resumes the awaiting coroutine on its own executor with `out`.
template <class Handler, class Out>
void deliver(std::shared_ptr<Handler> handler, std::shared_ptr<Out> out) {
  auto target = asio::get_associated_executor(*handler);
  asio::post(target, [handler = std::move(handler), out = std::move(out)]() mutable { (*handler)(std::move(out)); });
}

// deliver() from where no exception may leave: a pool thread, or a worker's handler. The resumption
// needs memory, which can run out (the process at its address-space limit): the thread tries again, a
// little later each time, rather than lose the call (its caller would wait for ever) or end the process.
template <class Handler, class Out>
void deliver_until_posted(const std::shared_ptr<Handler>& handler, const std::shared_ptr<Out>& out) noexcept {
  for (MemoryPause pause;; pause.wait()) {
    try {
      deliver(handler, out);  // copies, kept for another try
      return;
    } catch (const std::bad_alloc&) {
    }
  }
}

// The handler of an awaited call, shared by the ways its resumption may go. Where the memory cannot be
// had at first it is tried again: a handler let go of unresumed would leave its caller waiting for ever.
// make_shared has its memory before it moves the handler, so a failed try leaves `handler` whole.
template <class Handler>
std::shared_ptr<Handler> share_until_had(Handler& handler) noexcept {
  for (MemoryPause pause;; pause.wait()) {
    try {
      return std::make_shared<Handler>(std::move(handler));
    } catch (const std::bad_alloc&) {
    }
  }
}

// Resumes the awaiting coroutine with the refusal of a thread for its work.
template <class Handler, class Out>
void deliver_refusal(const std::shared_ptr<Handler>& handler, const std::shared_ptr<Out>& out,
                     const StartFailure& failure) noexcept {
  out->refused.emplace(failure);
  deliver_until_posted(handler, out);
}

// The task a pool thread runs for one awaited blocking call: fn, then the outcome delivered; or, where
// no thread could be had for it, the refusal delivered instead (refuse, the pool's BlockingPool::Refuse).
// The pool takes copyable tasks; the handler and fn are move-only, so they travel by pointer.
template <class R, class Handler, class F>
struct BlockingTask {
  std::shared_ptr<Handler> handler;
  std::shared_ptr<F> fn;
  std::shared_ptr<BlockingOutcome<R>> out;

  void operator()() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
      } else {
        out->value.emplace((*fn)());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    // Whatever fn captured is released here, on the pool, not on the coroutine's executor.
    fn.reset();
    deliver_until_posted(handler, out);
  }

  static void refuse(std::function<void()>& unrun, const StartFailure& failure) noexcept {
    BlockingTask* task = unrun.template target<BlockingTask>();
    // Taken out of the task, which the pool may keep a while after this.
    const std::shared_ptr<Handler> handler = std::move(task->handler);
    const std::shared_ptr<BlockingOutcome<R>> out = std::move(task->out);
    deliver_refusal(handler, out, failure);
  }
};

// A named initiation, not a capturing lambda written inside the co_await expression: g++ 12 destroys
// such a lambda twice, which released the coroutine's executor (and with it the strand) one time too
// many. Runs inside an asio initiation, which no exception may leave.
template <class R, class F>
struct RunBlockingInitiation {
  std::chrono::steady_clock::duration bound;
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<F> fn, std::shared_ptr<BlockingOutcome<R>> out) const noexcept {
    using Task = BlockingTask<R, Handler, F>;
    const std::shared_ptr<Handler> shared = share_until_had(handler);
    try {
      // The first use may be the one that builds the runtime, on a caller's own io_context; where the
      // machine refuses it, that refusal is this call's.
      Started<Runtime*> rt = start_runtime();
      if (!rt) {
        deliver_refusal(shared, out, rt.error());
        return;
      }
      (*rt)->blocking().submit(Task{shared, std::move(fn), out}, &Task::refuse, bound);
    } catch (...) {
      // Nothing was handed to the pool: the refusal is this call's.
      deliver_refusal(shared, out, start_failure_of_current_exception("a thread"));
    }
  }
};

// What the awaiting coroutine gets: fn's result, the refusal of a thread, or fn's exception rethrown.
template <class R>
Started<R> take(BlockingOutcome<R>& outcome) {
  if (outcome.refused) return tl::unexpected(*outcome.refused);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*outcome.value);
  }
}
}  // namespace detail

// Runs `fn` on the pool for blocking work, never on a runtime worker, and resumes the awaiting
// coroutine on its own executor with fn's result; an exception thrown by fn is rethrown there. When the
// pool has no thread for it and the machine refuses a new one (at a thread or pids limit, out of
// memory), fn never runs and the result is the refusal. The same where the pool's threads are all busy
// and the machine refuses a new one: fn waits for one of them for at most `bound` (a call with a
// deadline of its own passes the time left to it), and is then withdrawn, never to run, and refused.
// `fn` may be move-only. Blocking work cannot be interrupted: a cancellation that arrives meanwhile is
// not seen by this wait; the coroutine finds it in its cancellation state when it resumes.
//
// g++ 12 destroys a lambda with captures twice when the lambda is written inside a co_await
// expression (a double free of whatever it captured). Name it first:
//   auto work = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(std::move(work));
template <class F>
asio::awaitable<Started<std::invoke_result_t<F&>>> run_blocking(
    F fn, std::chrono::steady_clock::duration bound = kBusyThreadWait) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto shared_fn = std::make_shared<F>(std::move(fn));
  auto out = std::make_shared<Outcome>();
  const detail::RunBlockingInitiation<R, F> initiation{bound};
  std::shared_ptr<Outcome> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Outcome>)>(
          initiation, asio::use_awaitable, std::move(shared_fn), std::move(out));
  co_return detail::take(*outcome);
}

}  // namespace tovik::rt
