#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "util/duration.hpp"

namespace tovik {

enum class RateLimitAlgo : std::uint8_t {
  TokenBucket = 0,
  SlidingWindow = 1,
};

// "token_bucket" or "sliding_window": the names callers choose an algorithm by.
std::string_view rate_limit_algo_name(RateLimitAlgo algo) noexcept;

// The rate one check is judged against: `max` units per `per`. Passed with every call, never stored, so
// calls with different limits on one (bucket, key) work on the same state.
struct Limit {
  Duration per;
  std::uint32_t max = 0;
  RateLimitAlgo algo = RateLimitAlgo::TokenBucket;

  // Invalid "Limit.max must be > 0", Invalid "Limit.per must be > 0", Invalid "Limit.per must be at
  // least 1 second (the limiter has seconds precision)", Limit "Limit.per exceeds the maximum" (above
  // 3,153,600,000 s), checked in that order.
  [[nodiscard]] Status validate() const;
};

// What a failing store turns into, per call.
enum class FailOpenOverride : std::uint8_t {
  Inherit = 0,  // the provider's configured default
  Allow = 1,    // an allowing decision
  Deny = 2,     // the error
};

// The answer to one check; the fields map onto the RateLimit response header fields.
struct Decision {
  bool allowed = false;
  // The call's Limit::max.
  std::uint32_t limit = 0;
  // Whole units left after this call; 0 on every refusal.
  std::uint32_t remaining = 0;
  // Until the limit is fully reset.
  Duration reset_after;
  // Present exactly on refusals: when a retry can succeed.
  std::optional<Duration> retry_after;

  friend bool operator==(const Decision&, const Decision&) = default;
};

namespace ratelimit {

inline constexpr std::size_t kMaxBucketBytes = 128;
inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr double kMaxPerSecs = 3'153'600'000.0;

// Every argument check of a check call, in order: the bucket (before any namespace prefix), the key,
// then the limit. Touches no state.
[[nodiscard]] Status check_args(std::string_view bucket, std::string_view key, const Limit& limit);

// Whether a store failure is answered with an allowing decision under `choice`.
bool fails_open(FailOpenOverride choice, bool provider_default) noexcept;

// The allowing decision that replaces a store failure.
Decision fail_open_decision(const Limit& limit) noexcept;

// The fail-open rule applied to the outcome of a check's store step: Unavailable and Backend errors
// become fail_open_decision when the effective choice is on; everything else passes unchanged.
[[nodiscard]] Result<Decision> apply_fail_open(Result<Decision> outcome, const Limit& limit, bool fail_open) noexcept;

}  // namespace ratelimit
}  // namespace tovik
