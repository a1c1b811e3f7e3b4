#include "util/seconds.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

namespace tovik {
namespace {
__extension__ typedef unsigned __int128 U128;
}  // namespace

Result<Duration> duration_from_secs(double secs, std::string_view name) {
  const auto refuse = [&] {
    return fail(Error::invalid(std::string(name) + " must be a non-negative number of seconds"));
  };
  // NaN fails every comparison, so it is refused by the last test.
  if (secs < 0.0) return refuse();
  if (secs < 0x1p-31) return Duration{};
  if (secs < 0x1p52) {
    // Exact arithmetic on the binary representation: secs = mantissa * 2^-shift, so the whole
    // seconds are the high bits and the nanoseconds are the low bits times 1e9, rounded half to even.
    int exponent = 0;
    const double fraction = std::frexp(secs, &exponent);
    const auto mantissa = static_cast<U128>(std::ldexp(fraction, 53));
    const int shift = 53 - exponent;  // in 1..84 for 2^-31 <= secs < 2^52
    const U128 one = 1;
    const U128 mask = (one << shift) - 1;
    auto seconds = static_cast<std::uint64_t>(mantissa >> shift);
    const U128 scaled = (mantissa & mask) * 1'000'000'000u;
    auto nanos = static_cast<std::uint64_t>(scaled >> shift);
    const U128 rest = scaled & mask;
    const U128 half = one << (shift - 1);
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    if (nanos == 1'000'000'000) {
      seconds += 1;
      nanos = 0;
    }
    return Duration{seconds, static_cast<std::uint32_t>(nanos)};
  }
  if (secs < 0x1p64) return Duration{static_cast<std::uint64_t>(secs), 0};
  return refuse();
}

double epoch_ms(WallTime t) noexcept {
  const auto since = t.time_since_epoch();
  if (since < WallTime::duration::zero()) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace tovik
