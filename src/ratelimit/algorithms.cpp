/*
 * Computes each rate-limit check as a function from the old state to the new state and a decision.
 * derive turns the limit into doubles, a step does the arithmetic, and the ratelimit helpers clamp
 * results before they become integers or durations. Nothing is stored here: the caller has to load
 * the state, run the step and save the result as one unit, or two checks could spend the same
 * token.
 */
#include "ratelimit/algorithms.hpp"

#include <cmath>
#include <limits>

#include "util/seconds.hpp"

namespace tovik {
namespace ratelimit {
namespace {

// x when it is not below zero, else 0; NaN is 0.
double at_least_zero(double x) noexcept { return x >= 0.0 ? x : 0.0; }

}  // namespace

Duration secs_to_duration(double secs) noexcept {
  const double s = at_least_zero(secs);
  // From 2^64 up, infinity included, the seconds no longer fit the unsigned 64-bit field.
  if (s >= 0x1p64) return Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // In range and not negative: the conversion cannot refuse.
  auto d = duration_from_secs(s, "seconds");
  return d ? *d : Duration{};
}

std::uint32_t to_remaining(double x) noexcept {
  double v = std::floor(at_least_zero(x));
  v = at_least_zero(v);
  if (v > 4294967295.0) v = 4294967295.0;
  return static_cast<std::uint32_t>(v);
}

std::int64_t window_index(double x) noexcept {
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  // The constant is the largest double below 2^63, so anything above it would overflow the cast.
  if (f > 9'223'372'036'854'774'784.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace ratelimit

namespace {

struct Derived {
  double m;
  double w;
};

Derived derive(const Limit& limit) {
  const double m = static_cast<double>(limit.max);
  const double p = static_cast<double>(limit.per.secs) + static_cast<double>(limit.per.nanos) / 1e9;
  // A period below one second counts as one, which also keeps the divisions by w away from zero.
  const double w = p > 1.0 ? p : 1.0;
  return Derived{m, w};
}

}  // namespace

TokenBucketStep token_bucket_step(std::optional<double> tokens, double elapsed_secs, const Limit& limit) {
  using ratelimit::secs_to_duration;
  using ratelimit::to_remaining;
  const auto [m, w] = derive(limit);
  const double rate = m / w;
  const double e = elapsed_secs > 0.0 ? elapsed_secs : 0.0;
  const double t0 = tokens ? *tokens : m;
  const double refill = e * rate;
  double t = refill + t0;
  // Caps at this call's max, also when an earlier call with a higher limit left more tokens.
  // Written negated so that NaN becomes a full bucket too.
  if (!(t < m)) t = m;
  const bool allowed = t >= 1.0;

  TokenBucketStep out;
  out.decision.allowed = allowed;
  out.decision.limit = limit.max;
  // With 10 per 5 s the rate is 2 per second: 0.5 tokens after 0.5 s become 1.5, one is spent, and
  // the reset is (10 - 0.5) / 2 = 4.75 s away. A refusal keeps its fraction, so refill adds up
  // across refused checks.
  if (allowed) {
    const double n = t + (-1.0);
    out.tokens = n;
    out.decision.remaining = to_remaining(n);
    out.decision.reset_after = secs_to_duration((m - n) / rate);
  } else {
    out.tokens = t;
    out.decision.remaining = to_remaining(t);
    out.decision.reset_after = secs_to_duration((m - t) / rate);
    out.decision.retry_after = secs_to_duration((1.0 - t) / rate);
  }
  return out;
}

SlidingWindowStep sliding_window_step(const std::optional<WindowState>& window, const Limit& limit, double now_secs) {
  using ratelimit::secs_to_duration;
  using ratelimit::to_remaining;
  using ratelimit::window_index;
  const auto [m, w] = derive(limit);
  const std::int64_t i = window_index(now_secs / w);
  const double start = static_cast<double>(i) * w;

  std::int64_t cur = 0;
  std::int64_t prev = 0;
  if (window) {
    // The stored start is indexed again with this call's window length. The same index keeps both
    // counts, the one just before turns the current count into the previous one, and any other
    // leaves both at zero. The minimum is excluded because i - 1 would overflow.
    const std::int64_t j = window_index(window->window_start / w);
    if (j == i) {
      cur = window->cur_count;
      prev = window->prev_count;
    } else if (i != std::numeric_limits<std::int64_t>::min() && j == i - 1) {
      prev = window->cur_count;
    }
  }

  double elapsed = now_secs - start;
  elapsed = elapsed >= 0.0 ? elapsed : 0.0;
  const double rest = w - (elapsed < w ? elapsed : w);
  double weight = rest / w;
  weight = weight >= 0.0 ? weight : 0.0;
  if (!(weight < 1.0)) weight = 1.0;
  const double weighted_prev = static_cast<double>(prev) * weight;
  const double weighted = static_cast<double>(cur) + weighted_prev;
  // With 10 per 60 s at 75 s, the window began at 60 and 45 s remain, so 8 previous units weigh 6;
  // with 3 current ones that makes 9, and the call is allowed.
  const bool allowed = m > weighted;

  SlidingWindowStep out;
  out.decision.allowed = allowed;
  out.decision.limit = limit.max;
  out.decision.reset_after = secs_to_duration(rest);
  if (allowed) {
    if (cur < std::numeric_limits<std::int64_t>::max()) ++cur;
    // A weighted count of 9.5 under a max of 10 is still allowed; the resulting -0.5 is reported
    // as 0.
    out.decision.remaining = to_remaining(m - (weighted + 1.0));
  } else {
    out.decision.remaining = to_remaining(m - weighted);
    out.decision.retry_after = out.decision.reset_after;
  }
  out.window = WindowState{start, cur, prev};
  return out;
}

}  // namespace tovik
