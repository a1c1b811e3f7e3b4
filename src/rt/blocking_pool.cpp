#include "rt/blocking_pool.hpp"

#include <chrono>
#include <thread>

namespace tovik::rt {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // idle_ still counts a thread that was woken but has not taken its task yet, so each queued task is
  // matched by one idle thread or starts a new one.
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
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
    const bool has_work = work_cv_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!has_work || tasks_.empty()) {
      // Leaving: the last thread out of a stopping pool lets the destructor go on; it cannot destroy
      // the mutex before this thread has released it.
      if (--threads_ == 0 && stopping_) exit_cv_.notify_all();
      return;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tovik::rt
