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

Started<void> BlockingPool::submit(std::function<void()> task) noexcept {
  std::unique_lock lock(mu_);
  try {
    tasks_.push_back(std::move(task));
  } catch (...) {
    return tl::unexpected(start_failure_of_current_exception("a task of the pool for blocking work"));
  }
  // idle_ still counts a thread that was woken but has not taken its task yet, so each queued task is
  // matched by one idle thread or starts a new one.
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    lock.unlock();
    work_cv_.notify_one();
    return {};
  }
  // Started under the lock, so that a refusal is judged on the threads as they are: a thread counted
  // before it existed would let other tasks queue behind it, and none might be left to run them.
  Started<std::thread> started = start_thread([this] { worker_loop(); });
  if (started) {
    ++threads_;
    started->detach();
    return {};
  }
  if (threads_ > 0) {
    // One of the pool's threads takes it once it is free.
    lock.unlock();
    work_cv_.notify_one();
    return {};
  }
  std::function<void()> unrun = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  return tl::unexpected(started.error());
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
