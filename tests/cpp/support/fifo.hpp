#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

namespace tovik::test {

// Makes a FIFO (mode 0600) at `path`; throws when it cannot.
void make_fifo(const std::filesystem::path& path);

// Opens the FIFO at `path` at both ends without waiting and closes it again: a call waiting in an
// open of it goes on, and a read of it then meets its end. False when no FIFO can be opened there.
bool release_fifo(const std::filesystem::path& path);

// Waits up to `deadline` for the result of a call that may wait on the FIFO at `fifo`. A call still
// waiting then is released (again, until it returns or half a minute passes), so a test of a call that
// would hang fails instead, leaving no thread of the shared pool stuck for the tests after it. True
// when the call returned by itself.
template <class T>
bool returns_unaided(std::future<T>& result, const std::filesystem::path& fifo,
                     std::chrono::seconds deadline = std::chrono::seconds(10)) {
  if (result.wait_for(deadline) == std::future_status::ready) return true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    release_fifo(fifo);
  }
  return false;
}

// Runs `call` on a thread of its own, which is left behind if the call never returns.
template <class F>
auto in_background(F call) -> std::future<decltype(call())> {
  std::packaged_task<decltype(call())()> task(std::move(call));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

}  // namespace tovik::test
