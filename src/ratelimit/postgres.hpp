#pragma once

#include <string>

#include "backend.hpp"
#include "pg/pool.hpp"
#include "ratelimit/algorithms.hpp"
#include "ratelimit/provider.hpp"

namespace tovik {

// The rate limiter on the table tovik_ratelimit, shared by every process on the database. Each check is
// one transaction on one pooled connection: create the pair's row if needed, lock it, read the state
// with the database's clock, step in the client, write back, commit; checks of one pair therefore
// serialise on its row lock across processes. Both clocks are the server's: sliding windows are
// multiples of `per` counted from 1970-01-01 UTC, and the bucket's refill is measured between two
// transaction times. Database failures are Unavailable or Backend and go through the fail-open rule.
// Every call, a refused one included, is measured ("ratelimit" metrics, op "check").
//
// Rows idle for 86,400 s are removed by the sweep whatever the limit's period, so a pair idle for a day
// starts afresh even under a longer period. Counts are stored in 32 bits and saturate at 2,147,483,647.
class PostgresRateLimit final : public RateLimitProvider, public BackendDescriptor {
 public:
  // Touches no database.
  PostgresRateLimit(std::string ns, DbPool pool, bool fail_open);

  asio::awaitable<Result<Decision>> check_with_fail_open(std::string bucket, std::string key, Limit limit,
                                                         FailOpenOverride fail_open) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Ratelimit; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }
  // Deletes the rows of every namespace that no check has touched for 86,400 s. Unmeasured.
  asio::awaitable<Status> sweep() override;

  bool fail_open_default() const noexcept { return fail_open_; }

 private:
  asio::awaitable<Result<Decision>> check_op(std::string bucket, std::string key, Limit limit, bool fail_open);
  asio::awaitable<Result<Decision>> transact(std::string stored_bucket, std::string key, Limit limit);

  // constant after construction
  const std::string ns_;
  const DbPool pool_;
  const bool fail_open_;
};

namespace ratelimit {
// A count as its INTEGER column holds it: saturated to the 32-bit range.
std::int32_t to_stored_count(std::int64_t count) noexcept;
}  // namespace ratelimit

}  // namespace tovik
