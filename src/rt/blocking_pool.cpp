#include "rt/blocking_pool.hpp"

#include <chrono>
#include <thread>

namespace tovik::rt {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { worker_loop(); }).detach();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty(); });
    --idle_;
    if (!woke) {
      --threads_;
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace tovik::rt
