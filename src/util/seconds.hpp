#pragma once

#include <string_view>

#include "error.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik {

// How a caller bounds a number of seconds and reports one out of bounds.
struct SecondsRule {
  // The largest value accepted.
  double max;
  // The kind of the refusal.
  ErrorKind kind;
  // Whether the refusal ends with ", got {value}", the value in its shortest decimal form.
  bool show_value;
};

// A number of seconds as a Duration, rounded to the nearest nanosecond (ties to the even count; below
// half a nanosecond is zero; -0.0 is zero). A value below zero, NaN or above rule.max (at most
// just below 2^64 s) is refused with rule.kind and the message
// "{name} must be a non-negative number of seconds" (plus ", got {value}" under show_value).
[[nodiscard]] Result<Duration> duration_from_seconds(double secs, std::string_view name, const SecondsRule& rule);

// The largest number of seconds a Duration holds whole: the double just below 2^64.
inline constexpr double kMaxDurationSeconds = 0x1.fffffffffffffp+63;

// Float seconds as the Python surface passes them, to a Duration. Fractions are rounded to the
// nearest nanosecond (ties to even), values below 2^-31 s are zero, and a negative value, NaN, an
// infinity or 2^64 s and more fail with Invalid "{name} must be a non-negative number of seconds".
// -0.0 is zero, not negative. duration_from_seconds with the rule kArgumentSeconds.
inline constexpr SecondsRule kArgumentSeconds{kMaxDurationSeconds, ErrorKind::Invalid, false};
[[nodiscard]] Result<Duration> duration_from_secs(double secs, std::string_view name);

// A wall-clock time as float milliseconds since 1970-01-01 UTC: (whole seconds + nanoseconds / 1e9)
// * 1000.0 in double precision, in that order; 0.0 for any time before 1970.
double epoch_ms(WallTime t) noexcept;

}  // namespace tovik
