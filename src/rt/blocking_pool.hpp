#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "rt/start_failure.hpp"

namespace tovik::rt {

// How long a task that a call awaits waits for a busy thread of the pool, once the machine has refused
// a new one, where the call has no bound of its own: the work behind it (a hash, a file) takes far
// less, so a wait this long means the pool's threads are held by work that will not end soon.
inline constexpr std::chrono::seconds kBusyThreadWait{30};

// Threads for work that blocks (hashing, file I/O, child processes, name lookup), kept off the
// io_context's workers. Threads start on demand up to a bound and leave after a while without work.
// submit may be called from any thread.
class BlockingPool {
 public:
  // Called with a task that did not run, and why: no thread could be had for it. A plain function, so
  // that a task that finds a thread costs nothing more; it finds what it needs in the task itself
  // (std::function::target). Must not throw.
  using Refuse = void (*)(std::function<void()>& unrun, const StartFailure& failure) noexcept;

  // `timers` gives the executor on which a bounded wait for a busy thread is timed; it is called only
  // for such a wait. A pool without it cannot time one, and refuses such a task at once.
  explicit BlockingPool(std::size_t max_threads, std::function<asio::any_io_executor()> timers = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the tasks already submitted, then waits for every thread to leave. The shared runtime's pool
  // is never destroyed; this is for pools of limited lifetime.
  ~BlockingPool();

  // Runs the task on a pool thread; never runs it inline. The task must not throw. A task that finds
  // no idle thread starts one; when the system refuses it, the task waits for a thread of the pool,
  // or, where the pool has none, is dropped unrun and the refusal returned. Never throws. For work
  // that nothing waits for; a call that awaits its task uses the bounded form below.
  [[nodiscard]] Started<void> submit(std::function<void()> task) noexcept;

  // As above, for a task that a call awaits: it runs, or `refused` is called with it, never both. A
  // task that waits for a busy thread of the pool (the system refused a new one) waits at most
  // `bound`; then it is withdrawn for good and refused, on the executor of `timers`. Where no thread
  // can be had at all, it is refused before this returns. Never throws.
  void submit(std::function<void()> task, Refuse refused, std::chrono::steady_clock::duration bound) noexcept;

  // For a task of this pool that has more to do: queues `task` behind the work waiting already, for
  // the calling thread to take once its current task returns (or for whichever thread is free first),
  // so that the thread serves the work that waited meanwhile. Starts no thread, so none can be refused;
  // where memory for the queue cannot be had, `refused` is called with the task. Call only from a task
  // running on this pool. Never throws.
  void requeue(std::function<void()> task, Refuse refused) noexcept;

 private:
  // Finds a thread for the task just queued, with the lock held: an idle one (or, at the bound, the
  // next one free), a new one, or none; the refusal is the system's.
  enum class Found { Idle, Started, Refused };
  Found find_thread(StartFailure& refusal) noexcept;
  // Queues `task`, with the lock held; where memory for the queue cannot be had, lets go of the lock and
  // calls `refused` with the task as it was, and returns false.
  bool queue_or_refuse(std::unique_lock<std::mutex>& lock, std::function<void()>& task, Refuse refused) noexcept;
  // Gives the task just queued, which has to wait for a busy thread, its bound; with the lock held.
  // False where the wait cannot be timed: the task is still the last in the queue then.
  bool bound_wait(Refuse refused, std::chrono::steady_clock::duration bound, const StartFailure& refusal) noexcept;
  void worker_loop();

  // constant after construction
  const std::size_t max_threads_;
  const std::function<asio::any_io_executor()> timers_;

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
