#pragma once

#include <cstdint>
#include <optional>

#include "ratelimit/limits.hpp"
#include "util/duration.hpp"

namespace tovik {

// Sliding-window state of one (bucket, key): the window the counts belong to and the one before it.
struct WindowState {
  // Seconds on the provider's clock.
  double window_start = 0.0;
  std::int64_t cur_count = 0;
  std::int64_t prev_count = 0;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The state of one (namespaced bucket, key) in either provider. The two algorithms keep separate fields
// and share only the time of the last check.
template <class Time>
struct RateLimitBucket {
  // Tokens left; absent means a full bucket.
  std::optional<double> tokens;
  // Absent means no counted units.
  std::optional<WindowState> window;
  Time last_update{};
};

struct TokenBucketStep {
  double tokens = 0.0;
  Decision decision;
};

struct SlidingWindowStep {
  WindowState window;
  Decision decision;
};

// Both steps are pure and computed in double precision with a fixed order of operations (the build
// keeps the compiler from fusing multiply-adds), so both providers decide identically on the same
// state. Any input is accepted, NaN and infinities included: results are clamped, never undefined.

// One token-bucket check: refill by `elapsed_secs` (negative counts as none) at max per `per`, then
// consume one token when a whole one is there.
TokenBucketStep token_bucket_step(std::optional<double> tokens, double elapsed_secs, const Limit& limit);

// One sliding-window check at `now_secs`: windows are consecutive `per`-long intervals starting at
// multiples of `per`; the previous window's count weighs by the share of the current window still to
// come. A stored window later than `now_secs` counts as expired: callers whose clock reading may be
// older than the stored state pass the later of the two.
SlidingWindowStep sliding_window_step(const std::optional<WindowState>& window, const Limit& limit, double now_secs);

namespace ratelimit {

// Non-negative float seconds to a Duration, rounded to the nearest nanosecond (ties to even); NaN and
// negatives are zero, values beyond the Duration range saturate.
Duration secs_to_duration(double secs) noexcept;
// A unit count for `remaining`: floored, clamped to [0, 4294967295].
std::uint32_t to_remaining(double x) noexcept;
// floor(x) as a signed 64-bit index, saturating; NaN is 0.
std::int64_t window_index(double x) noexcept;

}  // namespace ratelimit
}  // namespace tovik
