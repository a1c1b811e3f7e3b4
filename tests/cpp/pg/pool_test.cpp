#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "rt/spawn.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::unique_name;
using test::Running;
using test::start;

constexpr const char* kUnavailable = "backend unavailable: database temporarily unavailable";

TEST(DbPool, BoundedUnderLoad) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 4));
  ASSERT_TRUE(pool);
  auto monitor = test::open_monitor(url);
  ASSERT_TRUE(monitor);
  const std::string marker = unique_name("bound");
  const std::string sql = "SELECT pg_sleep(0.005), $1::int4 /* " + marker + " */";

  std::atomic<bool> done{false};
  std::set<std::int64_t> pids_seen;
  std::int64_t most_at_once = 0;
  std::uint32_t most_open = 0;
  std::thread watcher([&] {
    const std::string q = "SELECT pid::int8 FROM pg_stat_activity WHERE application_name = 'tovik' AND query LIKE '%" +
                          marker + "%' AND pid <> pg_backend_pid()";
    while (!done.load()) {
      auto rows = run(monitor->query(q));
      if (!rows) break;
      most_at_once = std::max<std::int64_t>(most_at_once, static_cast<std::int64_t>(rows->size()));
      for (auto row : *rows) pids_seen.insert(row.get<std::int64_t>(0).value_or(-1));
      most_open = std::max(most_open, pool.stats().open);
    }
  });

  std::vector<Running<DbResult<pg::Row>>> ops;
  for (int i = 0; i < 200; ++i) ops.push_back(start(pool.fetch_one(sql, {i})));
  int ok = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = ops[i].result.get();
    if (r && r->get<std::int32_t>(1).value_or(-1) == i) ++ok; else if (!r) ADD_FAILURE() << r.error();
  }
  done = true;
  watcher.join();
  EXPECT_EQ(ok, 200);
  EXPECT_GT(most_at_once, 0);
  EXPECT_LE(most_at_once, 4);
  EXPECT_LE(pids_seen.size(), 4u) << "connections were replaced under load";
  EXPECT_LE(most_open, 4u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

TEST(DbPool, AcquireTimesOutWhenEveryConnectionIsHeld) {
  TOVIK_REQUIRE_PG_URL(url);
  auto settings = test::pool_settings(url, 2);
  settings.acquire_timeout = Duration::from_millis(300);
  DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  auto a = run(pool.acquire());
  auto b = run(pool.acquire());
  ASSERT_OK(a);
  ASSERT_OK(b);

  const auto before = std::chrono::steady_clock::now();
  auto third = run(pool.acquire());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind(), DbFailure::Kind::PoolTimedOut);
  auto mapped = map_db_result(run(pool.query("SELECT 1")));
  EXPECT_ERROR(mapped, ErrorKind::Unavailable, kUnavailable);
  EXPECT_TRUE(mapped.error().retryable());
  EXPECT_EQ(pool.stats().waiting, 0u);

  // A waiter gets the connection the moment one is given back.
  auto waiting = start(pool.fetch_one("SELECT 7"));
  std::this_thread::sleep_for(50ms);
  *a = PooledConn();
  auto got = waiting.result.get();
  ASSERT_OK(got);
  EXPECT_EQ(got->get<std::int32_t>(0).value_or(0), 7);
}

// Which connections go back to the pool: only idle ones outside a transaction.
TEST(DbPool, ReusesOnlyIdleConnectionsOutsideTransactions) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 1));
  ASSERT_TRUE(pool);
  auto pid_now = [&] {
    auto c = run(pool.acquire());
    return c ? (*c)->backend_pid() : -1;
  };
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(pg::Connection&)> use;
    bool reused;
  };
  const Case cases[] = {
      {"a statement", [](pg::Connection& c) -> asio::awaitable<void> { (void)co_await c.query("SELECT 1"); }, true},
      {"a failed statement", [](pg::Connection& c) -> asio::awaitable<void> { (void)co_await c.query("SELECT 1/0"); }, true},
      {"a committed transaction",
       [](pg::Connection& c) -> asio::awaitable<void> {
         auto tx = co_await c.begin();
         if (tx) (void)co_await tx->commit();
       },
       true},
      {"a transaction dropped open",
       [](pg::Connection& c) -> asio::awaitable<void> {
         auto tx = co_await c.begin();
         if (tx) (void)co_await tx->query("SELECT 1");
       },
       false},
      {"a BEGIN without guard", [](pg::Connection& c) -> asio::awaitable<void> { (void)co_await c.execute("BEGIN"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pid;
    {
      auto conn = run(pool.acquire());
      ASSERT_OK(conn);
      pid = (*conn)->backend_pid();
      run(c.use(**conn));
    }
    EXPECT_EQ(pid_now() == pid, c.reused);
    EXPECT_EQ(pool.stats().open, 1u);
  }
  int pid;
  {
    auto conn = run(pool.acquire());
    ASSERT_OK(conn);
    pid = (*conn)->backend_pid();
    conn->discard();
  }
  EXPECT_NE(pid_now(), pid);
}

// A statement's connection is the pool's again once its caller has the result: the next statement or
// whole-connection acquire, from whichever runtime thread, gets that connection rather than a new one
// or a wait for it.
TEST(DbPool, FinishedStatementsConnectionServesWhateverComesNext) {
  TOVIK_REQUIRE_PG_URL(url);
  PoolSettings settings = test::pool_settings(url, 2);
  settings.acquire_timeout = Duration::from_secs(2);
  DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  auto backend = [&pool] {
    auto row = run(pool.fetch_one("SELECT pg_backend_pid()"));
    return row ? row->get<std::int32_t>(0).value_or(-1) : -1;
  };
  const int pid = backend();
  ASSERT_GT(pid, 0);
  // run() starts each operation on the runtime's threads in turn: these come from every thread, each
  // right after the statement before it.
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(backend(), pid);
    auto conn = run(pool.acquire());
    ASSERT_OK(conn);
    EXPECT_EQ((*conn)->backend_pid(), pid);
  }
  EXPECT_EQ(backend(), pid);
  const auto stats = pool.stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.shared, 0u);
}

TEST(DbPool, Transactions) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 2));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("tx_rows");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (k text PRIMARY KEY)")));
  auto count = [&] {
    auto row = run(pool.fetch_one("SELECT count(*) FROM " + table));
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  };
  auto conn = run(pool.acquire());
  ASSERT_OK(conn);
  pg::Connection& c = **conn;

  {  // committed
    auto tx = run(c.begin());
    ASSERT_OK(tx);
    EXPECT_EQ(run(tx->execute("INSERT INTO " + table + " VALUES ($1), ($2)", {"a", "b"})).value_or(0), 2u);
    EXPECT_OK(run(tx->commit()));
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count(), 2);
  {  // rolled back
    auto tx = run(c.begin());
    ASSERT_OK(tx);
    EXPECT_OK(run(tx->execute("INSERT INTO " + table + " VALUES ('c')")));
    EXPECT_OK(run(tx->rollback()));
  }
  EXPECT_EQ(count(), 2);
  {  // dropped open: the connection rolls back before its next statement
    auto tx = run(c.begin());
    ASSERT_OK(tx);
    EXPECT_OK(run(tx->execute("INSERT INTO " + table + " VALUES ('d')")));
  }
  EXPECT_FALSE(c.reusable());
  EXPECT_OK(run(c.query("SELECT 1")));
  EXPECT_FALSE(c.in_transaction());
  EXPECT_TRUE(c.reusable());
  EXPECT_EQ(count(), 2);
  {  // a failed statement spoils the transaction; its COMMIT is reported as a roll-back
    auto tx = run(c.begin());
    ASSERT_OK(tx);
    auto dup = run(tx->execute("INSERT INTO " + table + " VALUES ('a')"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_TRUE(dup.error().is_server("23505"));
    auto commit = run(tx->commit());
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(commit.error().message(), "transaction rolled back");
  }
  EXPECT_TRUE(c.reusable());
  {  // one transaction at a time
    auto tx = run(c.begin());
    ASSERT_OK(tx);
    EXPECT_FALSE(run(c.begin()).has_value());
    EXPECT_OK(run(tx->rollback()));
  }
  EXPECT_OK(run(pool.execute("DROP TABLE " + table)));
}

TEST(DbPool, FetchOneAndOptional) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 1));
  ASSERT_TRUE(pool);
  auto none = run(pool.fetch_optional("SELECT 1 WHERE false"));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto some = run(pool.fetch_optional("SELECT 5 UNION ALL SELECT 6"));
  ASSERT_OK(some);
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->get<std::int32_t>(0).value_or(0), 5);
  // A required row that is missing is a database error, never NotFound.
  EXPECT_ERROR(map_db_result(run(pool.fetch_one("SELECT 1 WHERE false"))), ErrorKind::Backend,
               "backend error: database error");
  auto rows = run(pool.query("SELECT g FROM generate_series(1, 3) g"));
  ASSERT_OK(rows);
  std::int32_t sum = 0;
  for (auto row : *rows) sum += row.get<std::int32_t>(0).value_or(0);
  EXPECT_EQ(sum, 6);
  EXPECT_OK(run([&]() -> asio::awaitable<DbStatus> {
    auto conn = co_await pool.acquire();
    if (!conn) co_return db_fail(std::move(conn).error());
    co_return co_await (*conn)->execute_script("CREATE TEMP TABLE s (x int); INSERT INTO s VALUES (1); DROP TABLE s;");
  }()));
}

// A statement stopped by statement_timeout is Unavailable; one stopped by lock_timeout is Backend.
TEST(DbPool, ServerTimeoutsMapAsTheTableSays) {
  TOVIK_REQUIRE_PG_URL(url);
  auto settings = test::pool_settings(url, 2);
  settings.statement_timeout = Duration::from_millis(200);
  settings.lock_timeout = Duration::from_millis(100);
  DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  auto slow = run(pool.query("SELECT pg_sleep(2)"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is_server("57014"));
  EXPECT_ERROR(map_db_result(std::move(slow)), ErrorKind::Unavailable, kUnavailable);

  auto holder = run(pool.acquire());
  ASSERT_OK(holder);
  auto tx = run((*holder)->begin());
  ASSERT_OK(tx);
  ASSERT_OK(run(tx->query("SELECT pg_advisory_xact_lock(4242)")));
  auto blocked = run(pool.query("SELECT pg_advisory_xact_lock(4242)"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is_server("55P03"));
  EXPECT_ERROR(map_db_result(std::move(blocked)), ErrorKind::Backend, "backend error: database error");
  EXPECT_OK(run(tx->rollback()));
}

}  // namespace
}  // namespace tovik
