#pragma once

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

 private:
  struct Builder {
    virtual ~Builder() = default;
    virtual PyObject* build(bool& is_error) = 0;
  };
  template <class T>
  struct ValueBuilder final : Builder {
    explicit ValueBuilder(T v) : value(std::move(v)) {}
    PyObject* build(bool& is_error) override {
      is_error = false;
      return to_python(std::move(value));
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
// - The operation starts whether or not the future is awaited.
// - Cancelling the future cancels the operation at its next wait; its outcome is dropped.
// - A closed loop drops the outcome, reporting the loop's error once on stderr.
// - After the interpreter began to exit, outcomes are dropped silently.
// `home` names the runtime context to run on (where what the operation waits for happens); null takes
// the contexts in turn.
PyObject* spawn_outcome(asio::awaitable<Outcome> op, asio::io_context* home = nullptr);

// A new future of the running loop, already completed with `outcome`, for an operation that finishes
// at the call without waiting on anything: it costs no trip through the runtime. No running loop:
// asyncio's RuntimeError.
PyObject* completed_outcome(Outcome outcome);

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

// The same for a result known at the call.
template <class T>
PyObject* completed_awaitable(Result<T> result) {
  return completed_outcome(detail::to_outcome_now(std::move(result)));
}

}  // namespace tovik::py
