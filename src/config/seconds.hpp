#pragma once

#include <string_view>

#include "error.hpp"
#include "util/duration.hpp"
#include "util/seconds.hpp"

namespace tovik {

// The longest duration a configured number of seconds may give: 100 years of 365.25 days. Such a span
// can still be added to any clock reading of this century as int64 nanoseconds, and subtracted from the
// database's now() as an interval, without leaving either range.
inline constexpr double kMaxConfigSeconds = 3'155'760'000.0;
inline constexpr SecondsRule kConfigSeconds{kMaxConfigSeconds, ErrorKind::Config, true};

// A configured number of seconds as a duration, rounded to the nearest nanosecond (ties to the even
// count; below half a nanosecond is zero; -0.0 is zero). A value below zero, NaN, infinite, or above
// kMaxConfigSeconds is a Config error "{name} must be a non-negative number of seconds, got {value}",
// the value in its shortest decimal form without exponent: duration_from_seconds with kConfigSeconds.
[[nodiscard]] Result<Duration> seconds_to_duration(std::string_view name, double seconds);

}  // namespace tovik
