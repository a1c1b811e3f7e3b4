#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "error.hpp"
#include "py.hpp"
#include "values.hpp"

namespace tovik::py {

// How an operation ended, in plain C++ (no Python object inside), so a worker can hold and drop it
// without the interpreter lock: a value to turn into a Python object, a product error, or a panic (a
// C++ exception that escaped the operation).
class Outcome {
 public:
  template <class T>
  static Outcome value(T v) {
    Outcome o;
    o.value_ = std::make_unique<ValueBuilder<T>>(std::move(v));
    return o;
  }
  static Outcome error(Error e) {
    Outcome o;
    o.error_.emplace(std::move(e));
    return o;
  }
  static Outcome panic(std::string message) {
    Outcome o;
    o.panic_.emplace(std::move(message));
    return o;
  }
  // An outcome settled on the loop's thread, under the interpreter lock, just before the future is
  // completed (never for a future that is done already): `make(bool& is_error)` returns the result, or
  // the exception with is_error set, or null with the interpreter's error set.
  template <class F>
  static Outcome on_loop(F make) {
    Outcome o;
    o.value_ = std::make_unique<LoopBuilder<F>>(std::move(make));
    return o;
  }

  // Under the interpreter lock: the Python value to complete the future with; `is_error` says whether
  // it is an exception (set_exception) or a result (set_result). Null with the interpreter's error set
  // when the object cannot be made.
  PyObject* build(bool& is_error);
  // The body when the value is one (Bytes, or a present std::optional<Bytes>), for the bridge to copy
  // into its bytes object elsewhere than on the loop's thread; null otherwise.
  Bytes* body() noexcept { return value_ ? value_->body() : nullptr; }

 private:
  struct Builder {
    virtual ~Builder() = default;
    virtual PyObject* build(bool& is_error) = 0;
    virtual Bytes* body() noexcept { return nullptr; }
  };
  template <class T>
  struct ValueBuilder final : Builder {
    explicit ValueBuilder(T v) : value(std::move(v)) {}
    PyObject* build(bool& is_error) override {
      is_error = false;
      return to_python(std::move(value));
    }
    Bytes* body() noexcept override {
      if constexpr (std::is_same_v<T, Bytes>) {
        return &value;
      } else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
        return value ? &*value : nullptr;
      } else {
        return nullptr;
      }
    }
    T value;
  };
  template <class F>
  struct LoopBuilder final : Builder {
    explicit LoopBuilder(F f) : make(std::move(f)) {}
    PyObject* build(bool& is_error) override {
      is_error = false;
      return make(is_error);
    }
    F make;
  };

  std::unique_ptr<Builder> value_;
  std::optional<Error> error_;
  std::optional<std::string> panic_;
};

// Runs `op` on the shared runtime for the asyncio loop running in the calling thread and returns a new
// future of that loop, completed on the loop's thread with the operation's outcome. Call with the
// interpreter lock held, after every argument has been converted.
//
// - No running loop: raises asyncio's RuntimeError; nothing is started.
// - The operation starts whether or not the future is awaited. The first call after the loop took its
//   outcomes starts at once; the calls that follow it start together at the loop's next pass (or as the
//   loop is closed, if it never runs again), one wake-up of the runtime for them all.
// - Cancelling the future cancels the operation at its next wait; its outcome is dropped.
// - A closed loop drops the outcome, reporting the loop's error once on stderr when the future still
//   awaited it; the outcome of a future that is done already (cancelled) goes without a word.
// - After the interpreter began to exit, outcomes are dropped silently.
// `home` names the runtime context to run on (where what the operation waits for happens); null takes
// the contexts in turn.
PyObject* spawn_outcome(asio::awaitable<Outcome> op, asio::io_context* home = nullptr);

// The same for an operation whose worth lies in how soon it starts, a publish: it never joins the loop's
// batch, which would hold it until the loop's next pass, but starts at the call on the worker of the
// loop's lone calls, the same one each time, so the connections it sends on stay homed there.
PyObject* spawn_outcome_at_once(asio::awaitable<Outcome> op);

// Whether an asyncio loop runs in the calling thread; false with asyncio's RuntimeError when none does.
// For a call that must check before it builds anything (start-up builds the runtime).
bool has_running_loop();

// A new future of the running loop, already completed with `outcome`, for an operation that finishes
// at the call without waiting on anything: it costs no trip through the runtime. No running loop:
// asyncio's RuntimeError.
PyObject* completed_outcome(Outcome outcome);

namespace detail {
// A new future of the running loop; null with asyncio's RuntimeError when none runs.
PyObject* new_future_of_running_loop();
// Completes `future`, which no one else has seen yet, with `outcome`; false with the interpreter's error.
bool settle(PyObject* future, Outcome outcome);
// A C++ exception that escaped an operation, as the outcome a spawned operation reports for it.
Outcome panic_of(std::exception_ptr thrown) noexcept;
}  // namespace detail

// For an operation that finishes at the call without waiting (an in-memory provider's synchronous
// body): runs `now` on the calling thread and returns a future already completed with its outcome, at
// no trip through the runtime. The loop is found first, so without one asyncio's RuntimeError is raised
// and `now` never runs: an operation that changes state must not happen when its caller is told it
// failed. `now` returns an Outcome; a C++ exception from it fails the future with OperationPanic, as it
// would a spawned operation's. Call with the interpreter lock held; `now` must not wait on anything
// the runtime's threads need the lock for.
template <class F>
PyObject* settle_now(F now) {
  PyRef future = PyRef::steal(detail::new_future_of_running_loop());
  if (!future) return nullptr;
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(now());
  } catch (...) {
    outcome.emplace(detail::panic_of(std::current_exception()));
  }
  if (!detail::settle(future.get(), std::move(*outcome))) return nullptr;
  return future.release();
}

namespace detail {
template <class T>
asio::awaitable<Outcome> to_outcome(asio::awaitable<Result<T>> body) {
  auto result = co_await std::move(body);
  if (!result) co_return Outcome::error(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    co_return Outcome::value(Unit{});
  } else {
    co_return Outcome::value(std::move(*result));
  }
}

template <class T>
Outcome to_outcome_now(Result<T> result) {
  if (!result) return Outcome::error(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return Outcome::value(Unit{});
  } else {
    return Outcome::value(std::move(*result));
  }
}
}  // namespace detail

// The bridge for a method body: a failed Result becomes the exception of its kind, a void one `()`,
// any other value the Python value of its kind (see values.hpp).
template <class T>
PyObject* spawn_awaitable(asio::awaitable<Result<T>> body) {
  return spawn_outcome(detail::to_outcome(std::move(body)));
}

// spawn_outcome_at_once for a method body, its Result mapped as spawn_awaitable maps it.
template <class T>
PyObject* spawn_awaitable_at_once(asio::awaitable<Result<T>> body) {
  return spawn_outcome_at_once(detail::to_outcome(std::move(body)));
}

// The same for a result known at the call.
template <class T>
PyObject* completed_awaitable(Result<T> result) {
  return completed_outcome(detail::to_outcome_now(std::move(result)));
}

// settle_now for a synchronous body returning Result<T>: the result maps as spawn_awaitable maps it.
template <class F>
PyObject* settle_result_now(F now) {
  return settle_now([&] { return detail::to_outcome_now(now()); });
}

}  // namespace tovik::py
