/*
 * Supplies the process's real time, monotonic for measuring intervals and wall-clock for dates,
 * through one shared object created on first use.
 */
#include "util/clock.hpp"

namespace tovik {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace tovik
