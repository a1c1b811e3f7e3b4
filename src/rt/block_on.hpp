#pragma once

#include <exception>
#include <future>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "rt/spawn.hpp"

namespace tovik::rt {

// Runs an awaitable on the shared runtime and waits for it on the calling thread. For tests, benchmarks
// and tools; never call it from a runtime worker.
template <class T>
T block_on(asio::awaitable<T> op) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    spawn(std::move(op), [&promise](std::exception_ptr e) {
      if (e) promise.set_exception(e); else promise.set_value();
    });
  } else {
    spawn(std::move(op), [&promise](std::exception_ptr e, T value) {
      if (e) promise.set_exception(e); else promise.set_value(std::move(value));
    });
  }
  return future.get();
}

}  // namespace tovik::rt
