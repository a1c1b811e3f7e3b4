/*
 * Validates the arguments of a rate-limit check and settles what a store failure turns into.
 * fails_open reduces the call's choice and the provider's default to one flag, and apply_fail_open
 * uses that flag on the outcome of the store step.
 */
#include "ratelimit/limits.hpp"

#include <string>

namespace tovik {

std::string_view rate_limit_algo_name(RateLimitAlgo algo) noexcept {
  return algo == RateLimitAlgo::SlidingWindow ? "sliding_window" : "token_bucket";
}

Status Limit::validate() const {
  if (max == 0) return fail(Error::invalid("Limit.max must be > 0"));
  if (per.is_zero()) return fail(Error::invalid("Limit.per must be > 0"));
  // Only a fraction of a second is left to catch here, such as 500 ms; 1.5 s passes.
  if (per.secs == 0) {
    return fail(Error::invalid("Limit.per must be at least 1 second (the limiter has seconds precision)"));
  }
  if (per.as_secs_f64() > ratelimit::kMaxPerSecs) return fail(Error::limit("Limit.per exceeds the maximum"));
  return {};
}

namespace ratelimit {
namespace {

Error too_long(std::string_view what, std::size_t size, std::size_t max) {
  return Error::limit(std::string(what) + " is " + std::to_string(size) + " bytes; max is " + std::to_string(max));
}

}  // namespace

Status check_args(std::string_view bucket, std::string_view key, const Limit& limit) {
  if (bucket.empty()) return fail(Error::invalid("ratelimit bucket must not be empty"));
  if (bucket.size() > kMaxBucketBytes) return fail(too_long("bucket", bucket.size(), kMaxBucketBytes));
  if (key.empty()) return fail(Error::invalid("ratelimit key must not be empty"));
  if (key.size() > kMaxKeyBytes) return fail(too_long("key", key.size(), kMaxKeyBytes));
  return limit.validate();
}

bool fails_open(FailOpenOverride choice, bool provider_default) noexcept {
  switch (choice) {
    case FailOpenOverride::Allow:
      return true;
    case FailOpenOverride::Deny:
      return false;
    case FailOpenOverride::Inherit:
      break;
  }
  // Reached for Inherit and for a value outside the enumerators.
  return provider_default;
}

Decision fail_open_decision(const Limit& limit) noexcept {
  // No state was read, so the whole max is reported as remaining and the full period as the reset
  // time.
  return Decision{true, limit.max, limit.max, limit.per, std::nullopt};
}

Result<Decision> apply_fail_open(Result<Decision> outcome, const Limit& limit, bool fail_open) noexcept {
  // Returning successes first matters, since error() below may only be read from a failed outcome.
  if (outcome || !fail_open) return outcome;
  const ErrorKind kind = outcome.error().kind();
  // Other kinds, such as the Invalid and Limit errors of check_args, stay errors even with
  // fail-open on.
  if (kind == ErrorKind::Unavailable || kind == ErrorKind::Backend) return fail_open_decision(limit);
  return outcome;
}

}  // namespace ratelimit
}  // namespace tovik
