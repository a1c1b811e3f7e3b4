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
}  // namespace detail

// Runs `fn` on the pool for blocking work and resumes the awaiting coroutine on its own executor with
// fn's result. Blocking work cannot be interrupted: a cancellation takes effect at the caller's next
// wait. An exception thrown by fn is rethrown in the coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto ex = co_await asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice, which
  // released the executor (and with it the strand) one time too many.
  auto initiation = [ex](auto handler, F work) {
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    runtime().blocking().submit([ex, shared_handler, work = std::move(work)]() mutable {
      auto out = std::make_shared<Outcome>();
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          out->value.emplace(work());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      auto target = asio::get_associated_executor(*shared_handler, ex);
      asio::post(target, [shared_handler, out]() mutable { (*shared_handler)(std::move(out)); });
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::shared_ptr<Outcome>)>(
      std::move(initiation), asio::use_awaitable, std::move(fn));
  std::shared_ptr<Outcome> outcome = co_await std::move(op);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace tovik::rt
