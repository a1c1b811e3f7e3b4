#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

namespace tovik::rt {

// Whether the calling coroutine has been asked to stop: a cancellation (of any type) was emitted on
// its cancellation slot, before or during its waits. Never suspends.
inline asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace tovik::rt
