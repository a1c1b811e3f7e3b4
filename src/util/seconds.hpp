#pragma once

#include <string_view>

#include "error.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik {

// Float seconds as the Python surface passes them, to a Duration. Fractions are rounded to the
// nearest nanosecond (ties to even), values below 2^-31 s are zero, and a negative value, NaN, an
// infinity or 2^64 s and more fail with Invalid "{name} must be a non-negative number of seconds".
// -0.0 is zero, not negative.
[[nodiscard]] Result<Duration> duration_from_secs(double secs, std::string_view name);

// A wall-clock time as float milliseconds since 1970-01-01 UTC: (whole seconds + nanoseconds / 1e9)
// * 1000.0 in double precision, in that order; 0.0 for any time before 1970.
double epoch_ms(WallTime t) noexcept;

}  // namespace tovik
