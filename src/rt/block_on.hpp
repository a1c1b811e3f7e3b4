#pragma once

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "rt/spawn.hpp"

namespace tovik::rt {

// Runs an awaitable on the shared runtime and waits for it on the calling thread; rethrows an
// exception that escaped it. For tests, benchmarks and tools. Calling it on a runtime worker would
// stall that worker (and deadlock a runtime with one worker), so it throws std::logic_error there.
template <class T>
T block_on(asio::awaitable<T> op) {
  if (Runtime::on_worker_thread()) {
    throw std::logic_error("block_on called on a runtime worker thread");
  }
  // Shared with the completion so that this frame may return while set_value is still finishing.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    spawn(std::move(op), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e); else promise->set_value();
    });
  } else {
    spawn(std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e); else promise->set_value(std::move(value));
    });
  }
  return future.get();
}

}  // namespace tovik::rt
