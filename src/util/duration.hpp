#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace tovik {

// A non-negative span of time as whole seconds and nanoseconds (< 1e9), wide enough for the configured
// ranges that do not fit int64 nanoseconds. Conversions to clock arithmetic saturate.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  template <class Rep, class Period>
  static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns));
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole seconds plus nanoseconds / 1e9.
  constexpr double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  constexpr std::uint64_t as_millis_saturating() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (secs > kMax / 1000) return kMax;
    const std::uint64_t ms = secs * 1000;
    return ms > kMax - nanos / 1'000'000 ? kMax : ms + nanos / 1'000'000;
  }
  // Nanoseconds, saturating at the largest value std::chrono::nanoseconds holds.
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (secs > static_cast<std::uint64_t>(kMax / 1'000'000'000 - 1)) return std::chrono::nanoseconds(kMax);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * 1'000'000'000 + nanos);
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// t + d without overflow: clamps to the clock's largest time point.
template <class Clock, class Dur>
constexpr std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> t, Duration d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  const auto room = TP::max() - t;
  const auto add = std::chrono::duration_cast<Dur>(d.to_chrono());
  return add >= room ? TP::max() : t + add;
}

}  // namespace tovik
