#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "rt/runtime.hpp"

namespace tovik::rt {

namespace detail {
struct OperationState {
  explicit OperationState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::io_context::executor_type> strand;
  // Touched only on `strand`: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};
}  // namespace detail

// A handle to one spawned operation. Dropping it does not stop the operation.
class Operation {
 public:
  Operation() = default;
  explicit Operation(std::shared_ptr<detail::OperationState> state) : state_(std::move(state)) {}

  // Asks the operation to stop at its next wait. Idempotent; safe from any thread, before or after
  // the operation finished.
  void cancel() const {
    if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
    asio::post(state_->strand, [state = state_] {
      if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::all);
    });
  }
  bool finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::OperationState> state_;
};

// Spawns `op` on the shared runtime with its own cancellation signal. `on_done` runs on a runtime
// worker once the operation ends: on_done(exception_ptr, T) or on_done(exception_ptr) for void, the
// exception being a bug escaping the coroutine. It is not called for an operation that never finishes.
template <class T, class OnDone>
Operation spawn(asio::awaitable<T> op, OnDone on_done) {
  auto state = std::make_shared<detail::OperationState>(asio::make_strand(runtime().io()));
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(state->strand, std::move(op),
                   asio::bind_cancellation_slot(slot, [state, on_done = std::move(on_done)](std::exception_ptr e) mutable {
                     state->finished.store(true, std::memory_order_release);
                     on_done(e);
                   }));
  } else {
    asio::co_spawn(state->strand, std::move(op),
                   asio::bind_cancellation_slot(slot, [state, on_done = std::move(on_done)](std::exception_ptr e, T value) mutable {
                     state->finished.store(true, std::memory_order_release);
                     on_done(e, std::move(value));
                   }));
  }
  return Operation(std::move(state));
}

}  // namespace tovik::rt
