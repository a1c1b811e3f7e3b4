#include "ratelimit/postgres.hpp"

#include <limits>

#include "keys.hpp"
#include "obs.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::ratelimit::postgres";

constexpr const char* kCreateSql =
    "INSERT INTO tovik_ratelimit (bucket, subject) VALUES ($1, $2) ON CONFLICT (bucket, subject) DO NOTHING";
constexpr const char* kWindowReadSql =
    "SELECT window_start, cur_count, prev_count, EXTRACT(EPOCH FROM now())::float8 "
    "FROM tovik_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE";
// now() is when this transaction began; it may have waited for the row lock while a check that began
// later committed. The stamp never moves back, whichever algorithm writes it: it is also the token
// bucket's refill time on the same row, and from an older time the next token-bucket check would refill
// the same stretch twice and admit beyond the rate (that check's negative elapsed time refills nothing).
constexpr const char* kWindowWriteSql =
    "UPDATE tovik_ratelimit SET window_start = $3, cur_count = $4, prev_count = $5, "
    "updated_at = GREATEST(updated_at, now()) WHERE bucket = $1 AND subject = $2";
constexpr const char* kBucketReadSql =
    "SELECT tokens, EXTRACT(EPOCH FROM (now() - updated_at))::float8 "
    "FROM tovik_ratelimit WHERE bucket = $1 AND subject = $2 FOR UPDATE";
constexpr const char* kBucketWriteSql =
    "UPDATE tovik_ratelimit SET tokens = $3, updated_at = GREATEST(updated_at, now()) "
    "WHERE bucket = $1 AND subject = $2";
constexpr const char* kSweepSql = "DELETE FROM tovik_ratelimit WHERE updated_at <= now() - make_interval(secs => $1)";
constexpr double kIdleSecs = 86'400.0;

pg::Params pair_params(const std::string& bucket, const std::string& key) {
  pg::Params params;
  params.reserve(5);
  params.emplace_back(bucket);
  params.emplace_back(key);
  return params;
}

struct WindowRead {
  std::optional<WindowState> window;
  double now = 0.0;
};

DbResult<WindowRead> decode_window(const pg::Row& row) {
  auto start = row.get<std::optional<double>>(0);
  if (!start) return db_fail(std::move(start).error());
  auto cur = row.get<std::optional<std::int32_t>>(1);
  if (!cur) return db_fail(std::move(cur).error());
  auto prev = row.get<std::optional<std::int32_t>>(2);
  if (!prev) return db_fail(std::move(prev).error());
  auto now = row.get<double>(3);
  if (!now) return db_fail(std::move(now).error());
  WindowRead out;
  out.now = *now;
  // A row without a window start is a fresh window whatever its counts hold.
  if (*start) out.window = WindowState{**start, cur->value_or(0), prev->value_or(0)};
  return out;
}

}  // namespace

namespace ratelimit {
std::int32_t to_stored_count(std::int64_t count) noexcept {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (count > kMax) return kMax;
  if (count < kMin) return kMin;
  return static_cast<std::int32_t>(count);
}
}  // namespace ratelimit

PostgresRateLimit::PostgresRateLimit(std::string ns, DbPool pool, bool fail_open)
    : ns_(std::move(ns)), pool_(std::move(pool)), fail_open_(fail_open) {}

asio::awaitable<Result<Decision>> PostgresRateLimit::check_with_fail_open(std::string bucket, std::string key,
                                                                          Limit limit, FailOpenOverride fail_open) {
  const bool effective = ratelimit::fails_open(fail_open, fail_open_);
  Span span = Span::info("tovik.ratelimit.check", kTarget);
  if constexpr (Span::enabled()) {
    span.field("ratelimit.bucket", bucket)
        .field("ratelimit.key_hash", key_hash(key))
        .field("ratelimit.algo", rate_limit_algo_name(limit.algo))
        .field("ratelimit.limit", limit.max);
  }
  return instrument_op<Decision>("ratelimit", "check", span,
                                 check_op(std::move(bucket), std::move(key), limit, effective));
}

asio::awaitable<Result<Decision>> PostgresRateLimit::check_op(std::string bucket, std::string key, Limit limit,
                                                              bool fail_open) {
  // Argument errors are never replaced by the fail-open decision, and no connection is taken for them.
  TOVIK_CO_TRY(ratelimit::check_args(bucket, key, limit));
  Result<Decision> outcome = co_await transact(ns_key(ns_, bucket), std::move(key), limit);
  co_return ratelimit::apply_fail_open(std::move(outcome), limit, fail_open);
}

asio::awaitable<Result<Decision>> PostgresRateLimit::transact(std::string stored_bucket, std::string key,
                                                              Limit limit) {
  auto conn = co_await pool_.acquire();
  if (!conn) co_return fail(map_db_error(std::move(conn).error()));
  auto tx = co_await (*conn)->begin();
  if (!tx) co_return fail(map_db_error(std::move(tx).error()));

  // Each step fills `failure` or the decision; a failed step rolls the transaction back explicitly so
  // the connection can serve again (a row this transaction inserted disappears with it).
  std::optional<DbFailure> failure;
  Decision decision;
  {
    auto created = co_await tx->execute(kCreateSql, pair_params(stored_bucket, key));
    if (!created) failure = std::move(created).error();
  }
  if (!failure && limit.algo == RateLimitAlgo::SlidingWindow) {
    auto row = co_await tx->fetch_one(kWindowReadSql, pair_params(stored_bucket, key));
    DbResult<WindowRead> read = row ? decode_window(*row) : DbResult<WindowRead>(db_fail(std::move(row).error()));
    if (!read) {
      failure = std::move(read).error();
    } else {
      // now() is when this transaction began; it may have waited for the row lock while another
      // check committed a later window. That window is the current one, not an expired one: judging
      // it from the older time would restart its counts and admit more than max.
      double now = read->now;
      if (read->window && read->window->window_start > now) now = read->window->window_start;
      SlidingWindowStep step = sliding_window_step(read->window, limit, now);
      decision = step.decision;
      pg::Params params = pair_params(stored_bucket, key);
      params.emplace_back(step.window.window_start);
      params.emplace_back(ratelimit::to_stored_count(step.window.cur_count));
      params.emplace_back(ratelimit::to_stored_count(step.window.prev_count));
      auto written = co_await tx->execute(kWindowWriteSql, std::move(params));
      if (!written) failure = std::move(written).error();
    }
  } else if (!failure) {
    auto row = co_await tx->fetch_one(kBucketReadSql, pair_params(stored_bucket, key));
    std::optional<double> tokens;
    double elapsed = 0.0;
    if (!row) {
      failure = std::move(row).error();
    } else {
      auto t = row->get<std::optional<double>>(0);
      auto e = row->get<double>(1);
      if (!t) failure = std::move(t).error(); else if (!e) failure = std::move(e).error();
      if (!failure) {
        tokens = *t;
        elapsed = *e;
      }
    }
    if (!failure) {
      TokenBucketStep step = token_bucket_step(tokens, elapsed, limit);
      decision = step.decision;
      pg::Params params = pair_params(stored_bucket, key);
      params.emplace_back(step.tokens);
      auto written = co_await tx->execute(kBucketWriteSql, std::move(params));
      if (!written) failure = std::move(written).error();
    }
  }
  if (failure) {
    (void)co_await tx->rollback();
    co_return fail(map_db_error(std::move(*failure)));
  }
  auto committed = co_await tx->commit();
  if (!committed) co_return fail(map_db_error(std::move(committed).error()));
  co_return decision;
}

asio::awaitable<Status> PostgresRateLimit::sweep() {
  pg::Params params;
  params.emplace_back(kIdleSecs);
  auto done = co_await pool_.execute(kSweepSql, std::move(params));
  if (!done) co_return fail(map_db_error(std::move(done).error()));
  co_return Status{};
}

}  // namespace tovik
