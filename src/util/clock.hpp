#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace tovik {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The two clocks the library reads, injectable so tests of expiry, leases and caches need no sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime mono_now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The process's real clocks; stateless and shared.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told; both readings advance together. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  ManualClock() : mono_(MonoTime{} + std::chrono::hours(24)), wall_(std::chrono::system_clock::now()) {}
  MonoTime mono_now() const override { return mono_.load(); }
  WallTime wall_now() const override { return wall_.load(); }
  void advance(std::chrono::nanoseconds d) {
    mono_.store(mono_.load() + d);
    wall_.store(wall_.load() + std::chrono::duration_cast<WallTime::duration>(d));
  }

 private:
  std::atomic<MonoTime> mono_;
  std::atomic<WallTime> wall_;
};

}  // namespace tovik
