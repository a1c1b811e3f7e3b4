#include "util/seconds.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "util/number_text.hpp"

namespace tovik {
namespace {

__extension__ typedef unsigned __int128 U128;

// The exact value of a finite, non-negative double below 2^64 rounded to whole nanoseconds, half to
// even, computed on the binary mantissa so that no product is rounded on the way.
Duration round_to_nanos(double seconds) {
  const auto bits = std::bit_cast<std::uint64_t>(seconds);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = biased - 1075;  // value = mantissa * 2^exponent
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
  }
  if (mantissa == 0) return Duration{};
  if (exponent >= 0) return Duration{mantissa << exponent, 0};  // below 2^64 by the caller's check

  const int shift = -exponent;
  // mantissa < 2^53, so the fraction times 10^9 stays below 2^83; a shift of 84 or more leaves less
  // than half a nanosecond.
  if (shift >= 84) return Duration{};
  const std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
  const U128 one = 1;
  const U128 fraction = mantissa & ((one << shift) - 1);
  const U128 scaled = fraction * 1'000'000'000u;
  auto nanos = static_cast<std::uint64_t>(scaled >> shift);
  const U128 rest = scaled & ((one << shift) - 1);
  const U128 half = one << (shift - 1);
  if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  if (nanos == 1'000'000'000) return Duration{whole + 1, 0};
  return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

Result<Duration> duration_from_seconds(double secs, std::string_view name, const SecondsRule& rule) {
  // NaN fails every comparison: written so that it is refused.
  if (!(secs >= 0.0 && secs <= rule.max && secs <= kMaxDurationSeconds)) {
    std::string message = std::string(name) + " must be a non-negative number of seconds";
    if (rule.show_value) message += ", got " + shortest_decimal(secs);
    return fail(Error::of_kind(rule.kind, std::move(message)));
  }
  return round_to_nanos(secs);
}

Result<Duration> duration_from_secs(double secs, std::string_view name) {
  return duration_from_seconds(secs, name, kArgumentSeconds);
}

double epoch_ms(WallTime t) noexcept {
  const auto since = t.time_since_epoch();
  if (since < WallTime::duration::zero()) return 0.0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace tovik
