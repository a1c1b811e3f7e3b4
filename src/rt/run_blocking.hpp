#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace tovik::rt {

namespace detail {
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

// The task a pool thread runs for one awaited blocking call: fn, then the outcome posted to the awaiting
// coroutine's executor. The pool takes copyable tasks; the handler and fn are move-only, so they travel
// by pointer.
template <class R, class Handler, class F>
auto blocking_task(Handler handler, std::shared_ptr<F> fn) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  return [shared_handler, fn]() mutable {
    auto out = std::make_shared<BlockingOutcome<R>>();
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
    auto target = asio::get_associated_executor(*shared_handler);
    asio::post(target, [shared_handler = std::move(shared_handler), out = std::move(out)]() mutable {
      (*shared_handler)(std::move(out));
    });
  };
}

// A named initiation, not a capturing lambda written inside the co_await expression: g++ 12 destroys
// such a lambda twice, which released the coroutine's executor (and with it the strand) one time too
// many.
template <class R, class F>
struct RunBlockingInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<F> fn) const {
    runtime().blocking().submit(blocking_task<R>(std::move(handler), std::move(fn)));
  }
};
}  // namespace detail

// Runs `fn` on the pool for blocking work, never on a runtime worker, and resumes the awaiting
// coroutine on its own executor with fn's result; an exception thrown by fn is rethrown there. `fn`
// may be move-only. Blocking work cannot be interrupted: a cancellation that arrives meanwhile is
// not seen by this wait; the coroutine finds it in its cancellation state when it resumes.
//
// g++ 12 destroys a lambda with captures twice when the lambda is written inside a co_await
// expression (a double free of whatever it captured). Name it first:
//   auto work = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(std::move(work));
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto shared_fn = std::make_shared<F>(std::move(fn));
  const detail::RunBlockingInitiation<R, F> initiation;
  std::shared_ptr<Outcome> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Outcome>)>(
          initiation, asio::use_awaitable, std::move(shared_fn));
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace tovik::rt
