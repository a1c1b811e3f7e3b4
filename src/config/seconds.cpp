#include "config/seconds.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "config/number_text.hpp"

namespace tovik {
namespace {

__extension__ typedef unsigned __int128 u128;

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
  const u128 one = 1;
  const u128 fraction = mantissa & ((one << shift) - 1);
  const u128 scaled = fraction * 1'000'000'000u;
  auto nanos = static_cast<std::uint64_t>(scaled >> shift);
  const u128 rest = scaled & ((one << shift) - 1);
  const u128 half = one << (shift - 1);
  if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  if (nanos == 1'000'000'000) return Duration{whole + 1, 0};
  return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

Result<Duration> seconds_to_duration(std::string_view name, double seconds) {
  if (std::isnan(seconds) || seconds < 0 || seconds > kMaxConfigSeconds) {
    return fail(Error::config(std::string(name) + " must be a non-negative number of seconds, got " +
                              shortest_decimal(seconds)));
  }
  return round_to_nanos(seconds);
}

}  // namespace tovik
