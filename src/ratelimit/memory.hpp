#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "backend.hpp"
#include "ratelimit/algorithms.hpp"
#include "ratelimit/provider.hpp"
#include "util/clock.hpp"

namespace tovik {

// The in-process rate limiter: every pair's state in one map behind one mutex, held for the lookup,
// the step and the store of a check, so each check is atomic. Times are monotonic-clock readings; the
// sliding window's windows are counted from the provider's construction, not aligned to UTC. Nothing
// is shared with other processes and nothing can fail after the argument checks, so the fail-open
// default and the per-call override are kept but never change a result. Records no metrics.
class MemoryRateLimit final : public RateLimitProvider, public BackendDescriptor {
 public:
  // `fail_open` is the configured default; it cannot matter here (see above).
  MemoryRateLimit(std::string ns, bool fail_open, std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Result<Decision>> check_with_fail_open(std::string bucket, std::string key, Limit limit,
                                                         FailOpenOverride fail_open) override;
  // The synchronous body of check_with_fail_open.
  Result<Decision> check_now(std::string_view bucket, std::string_view key, const Limit& limit);

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Ratelimit; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "per-process buckets, not shared across processes"; }
  // Drops every pair not checked for 86,400 s or more.
  asio::awaitable<Status> sweep() override;
  void sweep_now();

  bool fail_open_default() const noexcept { return fail_open_; }

 private:
  using Bucket = RateLimitBucket<MonoTime>;

  // constant after construction
  const std::string ns_;
  const bool fail_open_;
  const std::shared_ptr<const Clock> clock_;
  const MonoTime start_;

  // guarded by mu_
  std::mutex mu_;
  // keyed by pair_key(namespaced bucket, key)
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tovik
