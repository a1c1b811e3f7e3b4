#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "rt/runtime.hpp"

namespace tovik::rt {

namespace detail {
struct OperationState {
  explicit OperationState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  // Touched only on `strand`: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  // A second emit would abort whatever the operation waits on next (a rollback, a connection
  // check-in), so the signal fires at most once.
  std::atomic<bool> cancel_requested{false};
  // Written on `strand` just before on_done runs.
  std::atomic<bool> finished{false};
};

// The body every spawned operation runs in. Turns off asio's habit of throwing operation_aborted
// from the next co_await of a cancelled coroutine: a cancelled operation learns of it from its waits
// and the cancellation state, and finishes normally with its own result. on_done runs here, on the
// operation's strand, once the operation's own frames are gone.
template <class T, class OnDone>
asio::awaitable<void> run_operation(asio::awaitable<T> op, OnDone on_done, std::shared_ptr<OperationState> state) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
    state->finished.store(true, std::memory_order_release);
    on_done(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(op));
    } catch (...) {
      error = std::current_exception();
    }
    state->finished.store(true, std::memory_order_release);
    if (value) {
      on_done(error, std::move(*value));
    } else {
      on_done(error, T{});
    }
  }
}
}  // namespace detail

// A handle to one spawned operation. Dropping it does not stop the operation.
class Operation {
 public:
  Operation() = default;
  explicit Operation(std::shared_ptr<detail::OperationState> state) : state_(std::move(state)) {}

  // Asks the operation to stop: the wait it is in (or, when it was just spawned, its first wait)
  // ends with asio::error::operation_aborted and its cancellation state reads cancelled; what it
  // returns then is up to the operation. Waits that do not listen for cancellation (run_blocking)
  // are not interrupted; the operation sees the cancellation state when it resumes. Only the first
  // call has an effect; safe from any thread, before or after the operation finished.
  void cancel() const {
    if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
    if (state_->cancel_requested.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(state_->strand, [state = state_] {
      if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::all);
    });
  }
  // True once on_done is running or has run.
  bool finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::OperationState> state_;
};

// Spawns `op` on `io` (one of the runtime's contexts), on a strand of its own and with its own
// cancellation signal. `on_done` runs exactly once on that strand when the operation ends:
// on_done(exception_ptr, T) or on_done(exception_ptr) for void. The exception is a bug that escaped
// the coroutine (then T is value-initialised); a cancelled operation is no exception. on_done must not
// throw: an exception from it ends the process. It is not called for an operation that never finishes.
template <class T, class OnDone>
Operation spawn_on(asio::io_context& io, asio::awaitable<T> op, OnDone on_done) {
  auto state = std::make_shared<detail::OperationState>(asio::make_strand(io));
  auto slot = state->signal.slot();
  // The strand is FIFO and the start is queued here, before any cancel() can queue its emit: the
  // operation always starts, and a cancel issued right after spawn reaches its first wait.
  asio::co_spawn(state->strand, detail::run_operation<T, OnDone>(std::move(op), std::move(on_done), state),
                 asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
  return Operation(std::move(state));
}

// spawn_on the runtime's contexts in turn: what an operation with no reason to run on a particular
// thread uses.
template <class T, class OnDone>
Operation spawn(asio::awaitable<T> op, OnDone on_done) {
  return spawn_on(runtime().io(), std::move(op), std::move(on_done));
}

}  // namespace tovik::rt
