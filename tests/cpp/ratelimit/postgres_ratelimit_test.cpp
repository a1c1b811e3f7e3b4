/*
 * Runs the rate limiter against a real Postgres server, where the state of a bucket and subject
 * pair is one row of tovik_ratelimit, shared between pools and processes. A check waits for the
 * pair's row lock, computes from the stored row and writes the result back, so a test can plant a
 * row before a check or read it afterwards. The race tests hold the lock from a second transaction
 * to fix the order of events, and a relay in front of the server plays the outage. Tests that run
 * both algorithms on one pair must empty the table between rounds.
 */
#include "ratelimit/postgres.hpp"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "pg/pg_test_helpers.hpp"
#include "rt/spawn.hpp"
#include "support/capturing_recorder.hpp"
#include "support/pg_fixture.hpp"
#include "support/ratelimit_contract.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::RateLimitContract;
using test::run;

void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

class PostgresHarness final : public test::RateLimitHarness {
 public:
  static std::unique_ptr<test::RateLimitHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<RateLimitProvider> make(const std::string& ns, bool fail_open) override {
    return std::make_shared<PostgresRateLimit>(ns, db_->pool(), fail_open);
  }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, RateLimitContract,
                         ::testing::Values(test::RateLimitHarnessFactory{
                             "Postgres", [] { return PostgresHarness::create(); }}),
                         test::RateLimitHarnessName);

Limit limit(std::uint32_t max, std::uint64_t per_secs, RateLimitAlgo algo = RateLimitAlgo::TokenBucket) {
  return Limit{Duration::from_secs(per_secs), max, algo};
}

class PostgresRateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
  }
  std::shared_ptr<PostgresRateLimit> limiter(const std::string& ns = "", bool fail_open = true) {
    return std::make_shared<PostgresRateLimit>(ns, db_->pool(), fail_open);
  }
  // The one row of the table as text, columns separated by '|', NULL as "-".
  std::string row_text(const std::string& where) {
    // concat_ws skips NULL arguments, so without the coalesce calls a NULL would vanish and shift
    // the later columns to the left.
    auto rows = db_->exec(
        "SELECT concat_ws('|', bucket, subject, coalesce(tokens::text, '-'), coalesce(window_start::text, '-'), "
        "coalesce(cur_count::text, '-'), coalesce(prev_count::text, '-')) FROM tovik_ratelimit WHERE " + where);
    // A wrong row count comes back as text, such as "rows: 2", so the caller's comparison fails
    // and shows why.
    if (rows.size() != 1) return "rows: " + std::to_string(rows.size());
    return rows[0].get<std::string>(0).value_or("?");
  }
  // Reads the server's clock, not this process's, because windows and stamps are reckoned in
  // server time. clock_timestamp() moves on inside a transaction, while now() stays at its start.
  double server_epoch() {
    auto rows = db_->exec("SELECT EXTRACT(EPOCH FROM clock_timestamp())::float8");
    return rows.empty() ? 0.0 : rows[0].get<double>(0).value_or(0.0);
  }
  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresRateLimitTest, Descriptor) {
  auto rl = limiter();
  EXPECT_EQ(rl->provider(), "postgres");
  EXPECT_EQ(rl->primitive(), Primitive::Ratelimit);
  EXPECT_TRUE(rl->durable());
  EXPECT_EQ(rl->caveats(), "none");
}

TEST_F(PostgresRateLimitTest, EachAlgorithmWritesOnlyItsOwnColumns) {
  auto rl = limiter("app");
  ASSERT_EQ(run(rl->check("tb", "k", limit(5, 60))), (Decision{true, 5, 4, Duration::from_secs(12), std::nullopt}));
  // The stored bucket is the namespace, a colon and the bucket name. Five tokens less one leaves
  // 4, and the three window columns stay NULL.
  EXPECT_EQ(row_text("bucket = 'app:tb'"), "app:tb|k|4|-|-|-");
  ASSERT_TRUE(run(rl->check("sw", "k", limit(5, 60, RateLimitAlgo::SlidingWindow)))->allowed);
  const std::string sw = row_text("bucket = 'app:sw'");
  EXPECT_TRUE(sw.starts_with("app:sw|k|-|")) << sw;
  EXPECT_TRUE(sw.ends_with("|1|0")) << sw;
}

TEST_F(PostgresRateLimitTest, StoredRowsDecodeAsTheirColumnsSay) {
  auto rl = limiter();
  const double now = server_epoch();
  const double window = std::floor(now / 3600.0) * 3600.0;
  struct Case {
    const char* name;
    std::string values;  // window_start, cur_count, prev_count
    std::uint32_t want_remaining;
  };
  const std::string ws = std::to_string(window);
  // One unit goes to the check itself: a NULL count reads as 0 and leaves 5 - 1 = 4, and a stored
  // count of 2 leaves 5 - 2 - 1 = 2. Counts of 3 and 3 beside a NULL start are ignored and leave
  // 4.
  const Case cases[] = {
      {"window without counts counts nothing", ws + ", NULL, NULL", 4},
      {"counts without a window are fresh", "NULL, 3, 3", 4},
      {"counts of the current window", ws + ", 2, 0", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->exec("DELETE FROM tovik_ratelimit");
    db_->exec("INSERT INTO tovik_ratelimit (bucket, subject, window_start, cur_count, prev_count) VALUES ('b', 'k', " +
              c.values + ")");
    auto d = run(rl->check("b", "k", limit(5, 3600, RateLimitAlgo::SlidingWindow)));
    ASSERT_OK(d);
    EXPECT_EQ(d->remaining, c.want_remaining);
  }
}

// Sixty-four checks at once on a pool of ten: the row lock makes every read-step-write atomic.
TEST_F(PostgresRateLimitTest, ConcurrentChecksAdmitExactlyMax) {
  const DbPool pool = db_->open_pool(10);
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    // Fails closed, so that a database outage surfaces at ASSERT_OK; failing open, it would pass
    // for an admission.
    auto rl = std::make_shared<PostgresRateLimit>("", pool, false);
    std::vector<test::Running<Result<Decision>>> running;
    // The checks are all started before any result is awaited, so they compete for the row. At ten
    // per hour a token comes back every 360 s, too slowly to add an eleventh admission.
    for (int i = 0; i < 64; ++i) running.push_back(test::start(rl->check("hot", "pair", limit(10, 3600, algo))));
    int admitted = 0;
    for (auto& r : running) {
      auto d = r.result.get();
      ASSERT_OK(d);
      if (d->allowed) ++admitted;
    }
    EXPECT_EQ(admitted, 10);
    db_->exec("DELETE FROM tovik_ratelimit");
  }
}

// Two workers make 80 checks for 25 units, and either could use them all up alone. Without a
// shared row each would be granted 25 and the total would be 50.
constexpr int kWorkerChecks = 40;
constexpr std::uint32_t kSharedMax = 25;

TEST_F(PostgresRateLimitTest, TwoProcessesShareAPair) {
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    std::vector<std::unique_ptr<test::WorkerProcess>> workers;
    for (int i = 0; i < 2; ++i) {
      workers.push_back(std::make_unique<test::WorkerProcess>(
          "PostgresRateLimitWorker.DISABLED_Run",
          std::map<std::string, std::string>{{"TOVIK_RL_WORKER_URL", db_->url()},
                                             {"TOVIK_RL_WORKER_ALGO", std::string(rate_limit_algo_name(algo))}}));
    }
    int admitted = 0;
    for (auto& w : workers) {
      bool ok = false;
      for (const auto& line : w->wait(&ok)) {
        if (line.starts_with("ADMITTED ")) admitted += std::stoi(line.substr(9));
      }
      EXPECT_TRUE(ok) << "a worker failed";
    }
    EXPECT_EQ(admitted, static_cast<int>(kSharedMax));
    // Another process (this one) shares the same exhausted pair.
    EXPECT_FALSE(run(limiter("app")->check("shared", "pair", limit(kSharedMax, 3600, algo)))->allowed);
    db_->exec("DELETE FROM tovik_ratelimit");
  }
}

// The worker side of TwoProcessesShareAPair: eight coroutines checking one pair, printing the count
// they were granted.
TEST(PostgresRateLimitWorker, DISABLED_Run) {
  const std::string url = test::worker_env("TOVIK_RL_WORKER_URL");
  ASSERT_FALSE(url.empty()) << "runs only as a worker process of TwoProcessesShareAPair";
  // Any other name selects the token bucket, so this string must stay equal to what
  // rate_limit_algo_name gives for the sliding window, or the second round would quietly repeat
  // the first.
  const RateLimitAlgo algo = test::worker_env("TOVIK_RL_WORKER_ALGO") == "sliding_window"
                                 ? RateLimitAlgo::SlidingWindow
                                 : RateLimitAlgo::TokenBucket;
  auto pool = run(connect_pool(test::test_pool_settings(url, 8)));
  ASSERT_OK(pool);
  // The namespace must match the parent's limiter("app"), whose last check expects to find this
  // pair exhausted.
  auto rl = std::make_shared<PostgresRateLimit>("app", *pool, false);
  std::vector<test::Running<Result<Decision>>> running;
  for (int i = 0; i < kWorkerChecks; ++i) {
    running.push_back(test::start(rl->check("shared", "pair", limit(kSharedMax, 3600, algo))));
  }
  int admitted = 0;
  for (auto& r : running) {
    auto d = r.result.get();
    ASSERT_OK(d);
    if (d->allowed) ++admitted;
  }
  std::printf("ADMITTED %d\n", admitted);
  std::fflush(stdout);
}

// A check whose transaction began just before a window boundary waits on the row lock while another
// transaction commits the new, full window. It must count against that window, not restart it.
TEST_F(PostgresRateLimitTest, ACheckThatWaitedAcrossAWindowBoundaryAdmitsNoMoreThanMax) {
  auto rl = limiter();
  const Limit two = limit(2, 2, RateLimitAlgo::SlidingWindow);
  // A pool of its own, so the transaction that holds the lock takes no connection from the
  // limiter.
  const DbPool holder_pool = db_->open_pool(1);
  auto monitor = test::open_monitor(db_->url());
  ASSERT_TRUE(monitor);
  // Creates the row; FOR UPDATE on a row that does not exist would lock nothing.
  ASSERT_TRUE(run(rl->check("b", "k", two))->allowed);

  // Another transaction holds the pair's row lock, and the late check queues behind it.
  auto conn = run(holder_pool.acquire());
  ASSERT_TRUE(conn.has_value());
  auto tx = run((**conn).begin());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(run(tx->execute("SELECT 1 FROM tovik_ratelimit WHERE bucket = 'b' AND subject = 'k' FOR UPDATE")));
  auto late = test::start(rl->check("b", "k", two));
  const std::string waiters =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  // Waits until one session is blocked on a lock. Going on sooner could let the late check begin
  // after the boundary, and then the race would not take place.
  ASSERT_EQ(test::wait_for_value(*monitor, waiters, 1), 1) << "the late check must wait for the lock";
  // xact_start is the late transaction's own now(), which stays fixed while it waits. A start at
  // 101.3 puts the boundary below at floor(50.65) * 2 + 2 = 102.
  auto began = db_->exec("SELECT EXTRACT(EPOCH FROM xact_start)::float8 FROM pg_stat_activity "
                         "WHERE wait_event_type = 'Lock' AND datname = current_database()");
  ASSERT_EQ(began.size(), 1u);
  // The first boundary of 2 s windows after the late check's transaction began (its now()).
  const double boundary = std::floor(began[0].get<double>(0).value_or(0.0) / 2.0) * 2.0 + 2.0;

  // Past that boundary, the lock holder commits the new window full, as two checks there would.
  while (server_epoch() < boundary + 0.05) std::this_thread::sleep_for(20ms);
  // The late transaction's now() still lies in the older window. A step fed with it would see a
  // stored window ahead of the time, restart the count at 1 and admit.
  ASSERT_TRUE(run(tx->execute("UPDATE tovik_ratelimit SET window_start = " + std::to_string(boundary) +
                              ", cur_count = 2, prev_count = 0, updated_at = now() WHERE bucket = 'b' AND subject = 'k'")));
  ASSERT_TRUE(run(tx->commit()));

  auto decision = late.result.get();
  ASSERT_OK(decision);
  EXPECT_FALSE(decision->allowed) << "a third unit in a window of two";
  EXPECT_EQ(row_text("true"), "b|k|-|" + std::to_string(static_cast<long long>(boundary)) + "|2|0");
}

// A check whose transaction began before another check's, but which took the row lock after that one
// committed, must leave the row's stamp where the later check put it, whichever algorithm the waiting
// check runs: the stamp is the token bucket's refill time, and moved back to the waiting check's start,
// the next token-bucket check would refill the same stretch of time twice and admit beyond the rate.
TEST_F(PostgresRateLimitTest, ACheckThatWaitedOnTheLockDoesNotRefillTheSameTimeTwice) {
  const Limit two_per_two_seconds = limit(2, 2);
  for (const RateLimitAlgo late_algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(late_algo));
    db_->exec("DELETE FROM tovik_ratelimit");
    auto rl = limiter();
    const Limit late_limit = limit(2, 2, late_algo);
    const DbPool holder_pool = db_->open_pool(1);
    auto monitor = test::open_monitor(db_->url());
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(run(rl->check("b", "k", two_per_two_seconds))->allowed);

    auto conn = run(holder_pool.acquire());
    ASSERT_TRUE(conn.has_value());
    auto tx = run((**conn).begin());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(run(tx->execute("SELECT 1 FROM tovik_ratelimit WHERE bucket = 'b' AND subject = 'k' FOR UPDATE")));
    auto late = test::start(rl->check("b", "k", late_limit));
    const std::string waiters =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
    ASSERT_EQ(test::wait_for_value(*monitor, waiters, 1), 1) << "the late check must wait for the lock";

    // Well after the late check began, the lock holder commits what a token-bucket check begun then
    // would: the bucket emptied at that moment.
    std::this_thread::sleep_for(1500ms);
    // The stamp must be clock_timestamp(): now() is the start of this transaction, which lies
    // before the late check began. Since that check began 1.5 s have passed, so a stamp moved back
    // to its start would give the next check at least 1.5 tokens and admit it, while the true
    // stamp gives a few thousandths.
    auto emptied = run(tx->fetch_one("UPDATE tovik_ratelimit SET tokens = 0, updated_at = clock_timestamp() "
                                     "WHERE bucket = 'b' AND subject = 'k' RETURNING EXTRACT(EPOCH FROM updated_at)::float8"));
    ASSERT_TRUE(emptied.has_value());
    const double emptied_at = emptied->get<double>(0).value_or(0.0);
    ASSERT_TRUE(run(tx->commit()));

    auto decision = late.result.get();
    ASSERT_OK(decision);
    // The sliding window counts in its own columns, still NULL here, so a late check of that kind
    // is not refused by the emptied bucket.
    if (late_algo == RateLimitAlgo::TokenBucket) {
      EXPECT_FALSE(decision->allowed) << "the bucket was just emptied";
    }
    auto stamp = db_->exec("SELECT EXTRACT(EPOCH FROM updated_at)::float8 FROM tovik_ratelimit");
    ASSERT_EQ(stamp.size(), 1u);
    EXPECT_GE(stamp[0].get<double>(0).value_or(0.0), emptied_at) << "the stamp moved back";
    auto next = run(rl->check("b", "k", two_per_two_seconds));
    ASSERT_OK(next);
    EXPECT_FALSE(next->allowed) << "at one unit a second, the milliseconds since the bucket emptied refill nothing";
  }
}

TEST_F(PostgresRateLimitTest, SweepRemovesRowsIdleForADay) {
  auto rl = limiter("app");
  // The ages stand on both sides of the limit: 86,400 s is already a day and goes, 86,399 s stays.
  // The other namespace's row goes too, so a sweep covers the whole table, not just its limiter's
  // own rows.
  db_->exec("INSERT INTO tovik_ratelimit (bucket, subject, tokens, updated_at) VALUES "
            "('app:b', 'kept', 0, now() - interval '86399 seconds'), "
            "('app:b', 'gone', 0, now() - interval '86400 seconds'), "
            "('other:b', 'gone', 0, now() - interval '2 days')");
  ASSERT_OK(run(rl->sweep()));
  EXPECT_EQ(row_text("true"), "app:b|kept|0|-|-|-");
  // A removed pair starts afresh.
  EXPECT_EQ(run(rl->check("b", "gone", limit(3, 3600)))->remaining, 2u);
}

TEST_F(PostgresRateLimitTest, EveryCheckIsMeasured) {
  test::ScopedRecorder recorder;
  auto rl = limiter();
  ASSERT_TRUE(run(rl->check("b", "k", limit(1, 60)))->allowed);
  // A refusal is a completed check and is counted as ok; of these three checks only the one with
  // the empty bucket name ends as invalid.
  ASSERT_FALSE(run(rl->check("b", "k", limit(1, 60)))->allowed);
  (void)run(rl->check("", "k", limit(1, 60)));
  std::vector<std::string> want;
  for (const char* outcome : {"ok", "ok", "invalid"}) {
    for (auto& line : test::op_metrics("ratelimit", "check", outcome)) want.push_back(line);
  }
  EXPECT_EQ(recorder.take(), want);
}

// The server taken away: the relay in front of it stops listening and drops every connection.
TEST_F(PostgresRateLimitTest, FailOpenRuleAgainstAnOutage) {
  test::TcpProxy proxy(test::port_of(db_->url()));
  // The database's key=value connection string; a repeated keyword takes the later value.
  PoolSettings settings = test::pool_settings(db_->url() + " host=127.0.0.1 port=" + std::to_string(proxy.port()), 2);
  // Bounds how long a check waits for a connection; the 3 s limit in the loop leaves one second
  // above it.
  settings.acquire_timeout = Duration::from_secs(2);
  const DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  const Limit three = limit(3, 3600);
  auto open_default = std::make_shared<PostgresRateLimit>("", pool, true);
  auto closed_default = std::make_shared<PostgresRateLimit>("", pool, false);
  // Spends one unit before the outage, which the last check of the test must find again.
  ASSERT_TRUE(run(open_default->check("b", "k", three))->allowed);

  // Listening stops first, so a client whose connection is cut cannot connect again at once.
  proxy.stop();
  proxy.cut();
  // A check let through without the database counts nothing: all 3 units remain and a full period
  // is reported.
  const Decision allowed{true, 3, 3, Duration::from_secs(3600), std::nullopt};
  struct Case {
    const char* name;
    std::shared_ptr<PostgresRateLimit> rl;
    FailOpenOverride choice;
    std::string bucket;
    bool want_allowed;  // else the error below
    std::string want_error;
    std::string outcome;
  };
  // In the first four an override, where given, wins over the configured setting. The last shows
  // that arguments are checked before the fail-open rule, since Allow would otherwise admit an
  // empty bucket.
  const Case cases[] = {
      {"configured open", open_default, FailOpenOverride::Inherit, "b", true, "", "ok"},
      {"override allow", closed_default, FailOpenOverride::Allow, "b", true, "", "ok"},
      {"configured closed", closed_default, FailOpenOverride::Inherit, "b", false,
       "backend unavailable: database temporarily unavailable", "unavailable"},
      {"override deny", open_default, FailOpenOverride::Deny, "b", false,
       "backend unavailable: database temporarily unavailable", "unavailable"},
      {"argument error needs no connection", open_default, FailOpenOverride::Allow, "", false,
       "invalid input: ratelimit bucket must not be empty", "invalid"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      // A new recorder for each case, so take() yields the metrics of that one check; a check that
      // fails open is recorded as ok.
      test::ScopedRecorder recorder;
      const auto began = std::chrono::steady_clock::now();
      auto d = run(c.rl->check_with_fail_open(c.bucket, "k", three, c.choice));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "longer than the acquire time-out";
      if (c.want_allowed) {
        EXPECT_EQ(d, Result<Decision>(allowed));
      } else {
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().to_string(), c.want_error);
        if (c.outcome == "unavailable") {
          EXPECT_TRUE(d.error().retryable());
        }
      }
      EXPECT_EQ(recorder.take(), test::op_metrics("ratelimit", "check", c.outcome));
    }
  }
  // Back again: the state written before the outage is still there.
  proxy.start();
  // 3 units less the one before the outage and this one leave 1; the checks let through in between
  // spent nothing, and a token takes 1200 s to return.
  auto back = run(closed_default->check("b", "k", three));
  ASSERT_OK(back);
  EXPECT_EQ(back->remaining, 1u);
}

}  // namespace
}  // namespace tovik
