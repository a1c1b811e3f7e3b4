#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "ratelimit/limits.hpp"

namespace tovik {

// Atomic check-and-consume of one unit for a subject (`key`) in a named bucket, under a Limit given
// with each call. The state of a (bucket, key) pair is kept per namespaced bucket (the provider's
// namespace, ':' and the bucket); the two algorithms keep separate state on a pair and share only the
// time of its last check.
//
// Argument errors, checked in this order before any state is read or written, whatever the override:
//   Invalid "ratelimit bucket must not be empty"
//   Limit   "bucket is {} bytes; max is 128"        (the caller's bucket, before the namespace)
//   Invalid "ratelimit key must not be empty"
//   Limit   "key is {} bytes; max is 512"
//   then Limit::validate's errors.
// A refused unit is no error: it is a Decision with allowed false.
//
// A store that can fail (a database) reports Unavailable (retryable) or Backend; under the fail-open
// rule such a failure is instead answered with an allowing decision (remaining = limit = max,
// reset_after = per, no retry_after) when the effective choice is on.
//
// Both operations may run concurrently from any thread, on the same or different pairs; each call's
// read-modify-write of its pair is atomic against every other call. A cancelled call stops at its next
// wait; whether its unit was consumed then depends on how far it got (never half a state).
class RateLimitProvider {
 public:
  virtual ~RateLimitProvider() = default;

  // check_with_fail_open with FailOpenOverride::Inherit.
  [[nodiscard]] asio::awaitable<Result<Decision>> check(std::string bucket, std::string key, Limit limit) {
    return check_with_fail_open(std::move(bucket), std::move(key), limit, FailOpenOverride::Inherit);
  }

  // One step of limit.algo on the pair's state; `fail_open` chooses what a store failure becomes
  // (Inherit: the provider's configured default).
  [[nodiscard]] virtual asio::awaitable<Result<Decision>> check_with_fail_open(std::string bucket, std::string key,
                                                                              Limit limit,
                                                                              FailOpenOverride fail_open) = 0;
};

}  // namespace tovik
