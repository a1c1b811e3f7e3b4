#include "ratelimit/memory.hpp"

#include <chrono>

#include "keys.hpp"

namespace tovik {
namespace {

constexpr auto kIdleLimit = std::chrono::seconds(86'400);

// One map key per (namespaced bucket, key): the bucket's length first, so no two pairs can collide
// whatever bytes the texts hold.
std::string pair_key(std::string_view bucket, std::string_view key) {
  std::string out = std::to_string(bucket.size());
  out.reserve(out.size() + 1 + bucket.size() + key.size());
  out.push_back(':');
  out.append(bucket);
  out.append(key);
  return out;
}

// Whole seconds plus nanoseconds / 1e9 of a non-negative span; 0 for a negative one.
double span_secs(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0.0;
  const auto whole = d.count() / 1'000'000'000;
  const auto nanos = d.count() % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

}  // namespace

MemoryRateLimit::MemoryRateLimit(std::string ns, bool fail_open, std::shared_ptr<const Clock> clock)
    : ns_(std::move(ns)), fail_open_(fail_open), clock_(std::move(clock)), start_(clock_->mono_now()) {}

asio::awaitable<Result<Decision>> MemoryRateLimit::check_with_fail_open(std::string bucket, std::string key,
                                                                        Limit limit, FailOpenOverride) {
  co_return check_now(bucket, key, limit);
}

Result<Decision> MemoryRateLimit::check_now(std::string_view bucket, std::string_view key, const Limit& limit) {
  TOVIK_TRY(ratelimit::check_args(bucket, key, limit));
  std::string stored = pair_key(ns_key(ns_, bucket), key);
  // Read before the lock: a call that read its clock earlier may take the lock later, so a stored time
  // can be later than this reading.
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  auto [it, inserted] = buckets_.try_emplace(std::move(stored));
  Bucket& b = it->second;
  if (inserted) b.last_update = now;
  Decision decision;
  if (limit.algo == RateLimitAlgo::TokenBucket) {
    const double elapsed = span_secs(std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last_update));
    TokenBucketStep step = token_bucket_step(b.tokens, elapsed, limit);
    b.tokens = step.tokens;
    decision = step.decision;
  } else {
    double t = span_secs(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_));
    // A window stored by a call that read its clock after ours is the current window, not an expired
    // one: judging it from our older reading would restart its counts and admit more than max.
    if (b.window && b.window->window_start > t) t = b.window->window_start;
    SlidingWindowStep step = sliding_window_step(b.window, limit, t);
    b.window = step.window;
    decision = step.decision;
  }
  // Never moved backwards: an earlier reading stored after a later one would count the time between
  // them twice in the next refill.
  if (now > b.last_update) b.last_update = now;
  return decision;
}

asio::awaitable<Status> MemoryRateLimit::sweep() {
  sweep_now();
  co_return Status{};
}

void MemoryRateLimit::sweep_now() {
  const MonoTime now = clock_->mono_now();
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& entry) {
    const MonoTime last = entry.second.last_update;
    return last <= now && now - last >= kIdleLimit;
  });
}

}  // namespace tovik
