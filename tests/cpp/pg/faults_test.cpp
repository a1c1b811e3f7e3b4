#include <future>
#include <thread>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "rt/spawn.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::Running;
using test::start;

constexpr const char* kUnavailable = "backend unavailable: database temporarily unavailable";

std::string active_count_query(const std::string& marker) {
  return "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = 'tovik' AND state = 'active' AND "
         "query LIKE '%" + marker + "%' AND pid <> pg_backend_pid()";
}

// The link to the server is cut in the middle of a query, then the server cannot be reached at all,
// then it is back: each failure is Unavailable and the same pool serves again afterwards.
TEST(DbPoolFaults, ConnectionCutMidQueryAndServerAway) {
  TOVIK_REQUIRE_PG_URL(url);
  test::TcpProxy proxy(test::port_of(url));
  DbPool pool = test::open_pool(test::pool_settings(test::with_port(url, proxy.port()), 2));
  ASSERT_TRUE(pool);
  auto monitor = test::open_monitor(url);
  ASSERT_TRUE(monitor);

  // The server does not notice the cut while it sleeps: the backend of a run just before this one may
  // still be sleeping, so the marker is this run's own.
  const std::string marker = test::unique_name("cut_mid_query");
  auto slow = start(pool.query("SELECT pg_sleep(5) /* " + marker + " */"));
  EXPECT_EQ(test::wait_for_value(*monitor, active_count_query(marker), 1), 1);
  proxy.cut();
  ASSERT_EQ(slow.result.wait_for(5s), std::future_status::ready);
  auto cut = slow.result.get();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), DbFailure::Kind::Io) << cut.error();
  EXPECT_ERROR(map_db_result(std::move(cut)), ErrorKind::Unavailable, kUnavailable);

  EXPECT_OK(run(pool.query("SELECT 1")));

  proxy.stop();
  // The statement just answered leaves its connection with its thread for a moment without a liveness
  // check, so the first statement may still go out on it and meet the cut; either way it is Unavailable.
  // Then no connection is left, and opening one is refused.
  auto first_away = run(pool.query("SELECT 1"));
  ASSERT_FALSE(first_away.has_value());
  EXPECT_EQ(first_away.error().kind(), DbFailure::Kind::Io) << first_away.error();
  EXPECT_ERROR(map_db_result(std::move(first_away)), ErrorKind::Unavailable, kUnavailable);
  auto away = run(pool.query("SELECT 1"));
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(db_error_text(away.error()), "io error: connection refused");
  EXPECT_ERROR(map_db_result(std::move(away)), ErrorKind::Unavailable, kUnavailable);
  EXPECT_LE(pool.stats().open, 2u);

  proxy.start();
  for (int i = 0; i < 5; ++i) EXPECT_OK(run(pool.query("SELECT 1")));
}

// An idle pooled connection whose session the server ended is noticed before it is handed out.
TEST(DbPoolFaults, IdleConnectionEndedByTheServerIsReplacedUnseen) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 1));
  ASSERT_TRUE(pool);
  auto monitor = test::open_monitor(url);
  ASSERT_TRUE(monitor);
  int pid;
  {
    auto conn = run(pool.acquire());
    ASSERT_OK(conn);
    pid = (*conn)->backend_pid();
  }
  ASSERT_OK(run(monitor->query("SELECT pg_terminate_backend($1)", {pid})));
  EXPECT_EQ(test::wait_for_value(*monitor, "SELECT count(*)::int8 FROM pg_stat_activity WHERE pid = " + std::to_string(pid), 0), 0);
  auto row = run(pool.fetch_one("SELECT pg_backend_pid()"));
  ASSERT_OK(row);
  EXPECT_NE(row->get<std::int32_t>(0).value_or(pid), pid);
}

// A query cancelled by its caller stops on the server, and its connection is never reused.
TEST(DbPoolFaults, CancelledMidQueryLeavesThePoolHealthy) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 2));
  ASSERT_TRUE(pool);
  auto monitor = test::open_monitor(url);
  ASSERT_TRUE(monitor);

  auto slow = start(pool.query("SELECT pg_sleep(10) /* cancel_mid_query */"));
  ASSERT_EQ(test::wait_for_value(*monitor, active_count_query("cancel_mid_query"), 1), 1);
  slow.op.cancel();
  ASSERT_EQ(slow.result.wait_for(2s), std::future_status::ready);
  try {
    auto r = slow.result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "operation cancelled");
  } catch (const std::exception&) {
    // A caller that keeps throw_if_cancelled on sees asio's operation_aborted instead; both are fine.
  }
  EXPECT_EQ(test::wait_for_value(*monitor, active_count_query("cancel_mid_query"), 0, 5s), 0);
  for (int i = 0; i < 100; ++i) {
    auto r = run(pool.fetch_one("SELECT $1::int4", {i}));
    ASSERT_OK(r);
    ASSERT_EQ(r->get<std::int32_t>(0).value_or(-1), i);
  }
  EXPECT_LE(pool.stats().open, 2u);
}

// A caller cancelled while waiting for a connection leaves no waiter behind and takes nothing away.
TEST(DbPoolFaults, CancelledWhileWaitingForAConnection) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 1));
  ASSERT_TRUE(pool);
  auto held = run(pool.acquire());
  ASSERT_OK(held);
  auto waiting = start(pool.query("SELECT 1"));
  for (int i = 0; i < 200 && pool.stats().waiting == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.stats().waiting, 1u);
  waiting.op.cancel();
  ASSERT_EQ(waiting.result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pool.stats().waiting, 0u);
  *held = PooledConn();
  EXPECT_OK(run(pool.query("SELECT 1")));
  EXPECT_EQ(pool.stats().open, 1u);
}

// Cancellations landing at every stage (before the start, while waiting for a connection, mid-query,
// twice) never leak a connection, a place in the pool or a waiter.
TEST(DbPoolFaults, CancellationAtAnyMomentKeepsThePoolConsistent) {
  TOVIK_REQUIRE_PG_URL(url);
  DbPool pool = test::open_pool(test::pool_settings(url, 2));
  ASSERT_TRUE(pool);
  std::vector<Running<DbResult<pg::Rows>>> ops;
  for (int i = 0; i < 60; ++i) {
    ops.push_back(start(pool.query("SELECT pg_sleep(0.002)")));
    if (i % 3 == 0) ops.back().op.cancel();
  }
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 1) ops[i].op.cancel();
    if (i % 6 == 1) ops[i].op.cancel();
  }
  for (auto& op : ops) {
    ASSERT_EQ(op.result.wait_for(10s), std::future_status::ready);
    try {
      auto r = op.result.get();
      if (!r) {
        EXPECT_EQ(r.error().message(), "operation cancelled");
      }
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(pool.stats().waiting, 0u);
  EXPECT_LE(pool.stats().open, 2u);
  for (int i = 0; i < 20; ++i) EXPECT_OK(run(pool.query("SELECT 1")));
  std::vector<Running<DbResult<pg::Rows>>> again;
  for (int i = 0; i < 20; ++i) again.push_back(start(pool.query("SELECT 1")));
  for (auto& op : again) EXPECT_OK(op.result.get());
}

}  // namespace
}  // namespace tovik
