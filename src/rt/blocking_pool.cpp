#include "rt/blocking_pool.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace tovik::rt {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);

// A task that waits for a busy thread, and the timer of its bound. Whichever claims it first, a pool
// thread or the timer, runs it or refuses it; the other finds it taken and does nothing, so the task
// never runs after its refusal and its caller is completed once.
struct BoundedWait {
  BoundedWait(BlockingPool::Refuse r, const StartFailure& f, const asio::any_io_executor& ex)
      : refused(r), refusal(f), timer(ex) {}
  bool claim() noexcept { return !claimed.exchange(true, std::memory_order_acq_rel); }

  std::function<void()> task;
  const BlockingPool::Refuse refused;
  const StartFailure refusal;
  asio::steady_timer timer;
  std::atomic<bool> claimed{false};
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::function<asio::any_io_executor()> timers)
    : max_threads_(max_threads == 0 ? 1 : max_threads), timers_(std::move(timers)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool::Found BlockingPool::find_thread(StartFailure& refusal) noexcept {
  // idle_ still counts a thread that was woken but has not taken its task yet, so each queued task is
  // matched by one idle thread or starts a new one.
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) return Found::Idle;
  // Started under the lock, so that a refusal is judged on the threads as they are: a thread counted
  // before it existed would let other tasks queue behind it, and none might be left to run them.
  Started<std::thread> started = start_thread([this] { worker_loop(); });
  if (!started) {
    refusal = started.error();
    return Found::Refused;
  }
  ++threads_;
  started->detach();
  return Found::Started;
}

Started<void> BlockingPool::submit(std::function<void()> task) noexcept {
  std::unique_lock lock(mu_);
  try {
    tasks_.push_back(std::move(task));
  } catch (...) {
    return tl::unexpected(start_failure_of_current_exception("a task of the pool for blocking work"));
  }
  StartFailure refusal("a thread", EAGAIN);
  const Found found = find_thread(refusal);
  if (found == Found::Started) return {};
  // Refused a new thread, the task waits for one of the pool's threads to be free, for as long as that
  // takes.
  if (found == Found::Idle || threads_ > 0) {
    lock.unlock();
    work_cv_.notify_one();
    return {};
  }
  std::function<void()> unrun = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  return tl::unexpected(refusal);
}

bool BlockingPool::queue_or_refuse(std::unique_lock<std::mutex>& lock, std::function<void()>& task,
                                   Refuse refused) noexcept {
  try {
    // Leaves the task as it was where it throws.
    tasks_.push_back(std::move(task));
    return true;
  } catch (...) {
    lock.unlock();
    refused(task, start_failure_of_current_exception("a task of the pool for blocking work"));
    return false;
  }
}

void BlockingPool::submit(std::function<void()> task, Refuse refused, std::chrono::steady_clock::duration bound) noexcept {
  std::unique_lock lock(mu_);
  if (!queue_or_refuse(lock, task, refused)) return;
  StartFailure refusal("a thread", EAGAIN);
  const Found found = find_thread(refusal);
  if (found == Found::Started) return;
  if (found == Found::Idle || (threads_ > 0 && bound_wait(refused, bound, refusal))) {
    lock.unlock();
    work_cv_.notify_one();
    return;
  }
  std::function<void()> unrun = std::move(tasks_.back());
  tasks_.pop_back();
  lock.unlock();
  refused(unrun, refusal);
}

bool BlockingPool::bound_wait(Refuse refused, std::chrono::steady_clock::duration bound,
                              const StartFailure& refusal) noexcept {
  if (!timers_) return false;
  std::shared_ptr<BoundedWait> wait;
  try {
    wait = std::make_shared<BoundedWait>(refused, refusal, timers_());
    std::function<void()> claimed_first = [wait] {
      if (!wait->claim()) return;  // its bound passed first: refused already
      // The timer is cancelled on its own executor, where it is waited on; where not even that can be
      // posted, it runs out later and finds the task taken.
      try {
        asio::post(wait->timer.get_executor(), [wait] { wait->timer.cancel(); });
      } catch (...) {
      }
      wait->task();
      wait->task = nullptr;
    };
    wait->task = std::move(tasks_.back());
    tasks_.back() = std::move(claimed_first);
    // Armed under the lock: no pool thread can have taken the task, and so posted the cancel, before
    // the wait it cancels exists.
    wait->timer.expires_after(bound);
    wait->timer.async_wait([wait](const std::error_code&) {
      if (wait->claim()) wait->refused(wait->task, wait->refusal);
    });
    return true;
  } catch (...) {
    // Not armed: the task goes back to the end of the queue, as it came, to be refused.
    if (wait && wait->task) tasks_.back() = std::move(wait->task);
    return false;
  }
}

void BlockingPool::requeue(std::function<void()> task, Refuse refused) noexcept {
  std::unique_lock lock(mu_);
  (void)queue_or_refuse(lock, task, refused);
  // No thread is woken or started: the calling thread comes back for the queue's next task as soon as
  // its current one returns.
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
