#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "rt/start_failure.hpp"

namespace tovik::rt {

// Threads for work that blocks (hashing, file I/O, child processes, name lookup), kept off the
// io_context's workers. Threads start on demand up to a bound and leave after a while without work.
// submit may be called from any thread.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the tasks already submitted, then waits for every thread to leave. The shared runtime's pool
  // is never destroyed; this is for pools of limited lifetime.
  ~BlockingPool();

  // Runs the task on a pool thread; never runs it inline. The task must not throw. A task that finds
  // no idle thread starts one; when the system refuses it, the task waits for a thread of the pool,
  // or, where the pool has none, is dropped unrun and the refusal returned. Never throws.
  [[nodiscard]] Started<void> submit(std::function<void()> task) noexcept;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  std::mutex mu_;
  // guarded by mu_
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tovik::rt
