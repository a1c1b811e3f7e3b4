#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/waiter_queue.hpp"

namespace tovik::rt {

// A mutex for coroutines: lock() suspends the caller instead of blocking its thread. Waiters get the
// lock in the order they asked for it; an unlock hands it straight to the first waiter, so a newcomer
// never overtakes the queue. Usable from coroutines on any executor and any thread.
//
// Cancellation: a waiter whose wait is cancelled (through its coroutine's cancellation slot, as
// rt::Operation::cancel does) leaves the queue and gets an empty guard; it never holds the lock, and
// the lock goes to the next waiter. When the unlock reached the waiter first, it gets the lock and
// releases it with its guard as usual. A cancellation that arrived before lock() was called is the
// caller's to check: lock() does not look at the cancellation state.
//
// The mutex must outlive its guards and its waiters.
class AsyncMutex {
 public:
  // Owns the lock when non-empty and unlocks it when destroyed. Move-only.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases the lock early; does nothing on an empty guard.
    void unlock() noexcept {
      if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock and returns a guard that owns it, or an empty guard when the wait was cancelled.
  asio::awaitable<Guard> lock();

  // The lock when it is free and nobody waits for it, else an empty guard. Never waits.
  Guard try_lock() noexcept;

 private:
  void release() noexcept;

  std::mutex mu_;
  // guarded by mu_
  bool locked_ = false;
  WaiterQueue<Guard> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  WaiterQueue<Guard>::Place place;
  {
    std::lock_guard lock(mu_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
    } else {
      place = waiters_.push();
    }
  }
  if (!place) co_return Guard(this);
  Guard g = co_await waiters_.wait(std::move(place), mu_, Guard());
  co_return g;
}

inline AsyncMutex::Guard AsyncMutex::try_lock() noexcept {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return Guard();
  locked_ = true;
  return Guard(this);
}

inline void AsyncMutex::release() noexcept {
  std::lock_guard lock(mu_);
  // Ownership passes directly to the first waiter: locked_ stays true.
  if (!waiters_.wake_first([this] { return Guard(this); })) locked_ = false;
}

}  // namespace tovik::rt
