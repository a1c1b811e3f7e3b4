// The rate-limit method: converts its arguments on the calling thread and awaits one check of the
// runtime's RateLimitProvider. Every rule on buckets, keys and limits is the provider's; the method
// chooses the algorithm and converts the period first.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "client_frame.hpp"
#include "client_methods.hpp"
#include "ratelimit/memory.hpp"
#include "ratelimit/provider.hpp"
#include "result_rows.hpp"
#include "util/seconds.hpp"

namespace tovik::py {
namespace {

// Byte for byte: another letter case, blanks or the empty text are refused.
Result<RateLimitAlgo> algo_of(const std::optional<std::string>& algo) {
  if (!algo || *algo == "token_bucket") return RateLimitAlgo::TokenBucket;
  if (*algo == "sliding_window") return RateLimitAlgo::SlidingWindow;
  return fail(Error::invalid("unknown rate-limit algo " + *algo + "; expected \"token_bucket\" or \"sliding_window\""));
}

FailOpenOverride override_of(std::optional<bool> fail_open) {
  if (!fail_open) return FailOpenOverride::Inherit;
  return *fail_open ? FailOpenOverride::Allow : FailOpenOverride::Deny;
}

// The period and algorithm, checked in that order on await (the algorithm first).
Result<Limit> limit_of(std::uint32_t max, double per_seconds, const std::optional<std::string>& algo) {
  TOVIK_ASSIGN_OR_RETURN(const RateLimitAlgo chosen, algo_of(algo));
  TOVIK_ASSIGN_OR_RETURN(const Duration per, duration_from_secs(per_seconds, "per_seconds"));
  return Limit{per, max, chosen};
}

asio::awaitable<Result<DecisionRow>> rate_limit_check_body(std::shared_ptr<Tovik> rt, std::string bucket,
                                                           std::string key, std::uint32_t max, double per_seconds,
                                                           std::optional<bool> fail_open,
                                                           std::optional<std::string> algo) {
  TOVIK_CO_ASSIGN_OR_RETURN(const Limit limit, limit_of(max, per_seconds, algo));
  TOVIK_CO_ASSIGN_OR_RETURN(
      Decision decision,
      co_await rt->ratelimit()->check_with_fail_open(std::move(bucket), std::move(key), limit, override_of(fail_open)));
  co_return to_row(std::move(decision));
}

constexpr Declaration rate_limit_check_decl{
    "rate_limit_check",
    {"bucket", "key", "max", "per_seconds", {"fail_open", kNone}, {"algo", kNone}},
    "Atomic check-and-consume of one unit, returning the full [`Decision`] (all\n"
    "IETF RateLimit fields). `fail_open` overrides the instance default for what\n"
    "happens on a backend error: `None` = default, `True` = allow, `False` = deny.\n"
    "`algo` selects the algorithm: `\"token_bucket\"` (default) or `\"sliding_window\"`."};
PyObject* rate_limit_check_op(const ClientRecord& client, std::string bucket, std::string key, std::uint32_t max,
                              double per_seconds, std::optional<bool> fail_open, std::optional<std::string> algo) {
  // The in-memory limiter never waits: its answer is ready at the call, without a trip through the
  // runtime. Errors still surface on await, as for every other provider.
  if (auto* memory = dynamic_cast<MemoryRateLimit*>(client.runtime->ratelimit().get())) {
    return settle_result_now([&] {
      return limit_of(max, per_seconds, algo).and_then([&](const Limit& limit) {
        return memory->check_now(bucket, key, limit).map([](Decision d) { return to_row(d); });
      });
    });
  }
  return spawn_awaitable(rate_limit_check_body(client.runtime, std::move(bucket), std::move(key), max, per_seconds,
                                               fail_open, std::move(algo)));
}

}  // namespace

namespace methods {
constinit const ClientMethod rate_limit_check = client_method<rate_limit_check_decl, rate_limit_check_op>();
}  // namespace methods

}  // namespace tovik::py
