#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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
  struct Waiter {
    virtual ~Waiter() = default;
    // Delivers the outcome on the waiter's executor; never inline, so the waiter's cancellation
    // handler is never destroyed while it runs.
    virtual void complete(Guard guard) = 0;
    // guarded by AsyncMutex::mu_
    bool queued = false;
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void complete(Guard guard) override {
      auto ex = asio::get_associated_executor(handler);
      // If the posted function is destroyed unrun, the guard in it still unlocks.
      asio::post(ex, [h = std::move(handler), g = std::move(guard)]() mutable { std::move(h)(std::move(g)); });
    }
    Handler handler;
  };

  struct CancelWait {
    std::shared_ptr<Waiter> waiter;
    AsyncMutex* mutex;
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        mutex->abandon(waiter);
      }
    }
  };

  struct Initiation {
    AsyncMutex* self;
    template <class Handler>
    void operator()(Handler handler) const {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
      bool granted = false;
      {
        std::lock_guard lock(self->mu_);
        if (!self->locked_ && self->waiters_.empty()) {
          self->locked_ = true;
          granted = true;
        } else {
          waiter->queued = true;
          waiter->position = self->waiters_.insert(self->waiters_.end(), waiter);
        }
      }
      // Not waiter->queued: once the mutex is released an unlock may already have dequeued the
      // waiter and completed it.
      if (granted) {
        waiter->complete(Guard(self));
        return;
      }
      // The slot is ours to touch: the initiation runs on the waiter's executor, where its
      // cancellation is emitted. An unlock on another thread may already have granted the lock;
      // abandon() then finds the waiter out of the queue and does nothing.
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{waiter, self});
    }
  };

  void release() noexcept;
  void abandon(const std::shared_ptr<Waiter>& waiter);

  // guarded by mu_
  std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard g = try_lock()) co_return g;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(Initiation{this},
                                                                                     asio::use_awaitable);
}

inline AsyncMutex::Guard AsyncMutex::try_lock() noexcept {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return Guard();
  locked_ = true;
  return Guard(this);
}

inline void AsyncMutex::release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->queued = false;
  }
  // Ownership passes directly: locked_ stays true.
  next->complete(Guard(this));
}

inline void AsyncMutex::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    if (!waiter->queued) return;
    waiters_.erase(waiter->position);
    waiter->queued = false;
  }
  waiter->complete(Guard());
}

}  // namespace tovik::rt
