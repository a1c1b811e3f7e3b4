#pragma once

#include <mutex>

namespace tovik::pg::detail {

// Holds a std::mutex whose holders keep it for a few hundred instructions at most (the pool's
// bookkeeping of connections and waiters). std::mutex::lock() puts a thread that finds it held to
// sleep in the kernel at once; with every statement taking the pool's mutex, threads then met it held
// often enough that a third of all statements paid a sleep and a wake-up, each far longer than the
// holder's stay, and the runtime thread lost its turn while its connection's answer arrived. So the
// lock is tried a bounded number of times, pausing between tries, before it blocks.
class BriefLock {
 public:
  explicit BriefLock(std::mutex& mu) : mu_(mu) {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) return;
      pause();
    }
    mu_.lock();
  }
  ~BriefLock() { mu_.unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  static constexpr int kTries = 200;

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex& mu_;
};

}  // namespace tovik::pg::detail
