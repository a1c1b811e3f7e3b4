// The server ends a session (pg_terminate_backend, a fast shutdown): statements it had not answered
// did not run, and outside a caller's transaction they run again on another connection; a caller's
// transaction keeps the server's failure.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::unique_name;

std::string active_count_query(const std::string& marker) {
  return "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = 'tovik' AND state = 'active' AND "
         "query LIKE '%" + marker + "%' AND pid <> pg_backend_pid()";
}

std::string terminate_query(const std::string& marker) {
  return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'tovik' AND query LIKE "
         "'%" + marker + "%' AND pid <> pg_backend_pid()";
}

// A lock key of this run's own: tests running at once against one server stay apart.
std::int64_t lock_key() { return static_cast<std::int64_t>(std::hash<std::string>{}(unique_name("lock")) >> 1); }

struct Single {
  std::string sql;
  pg::Params params;
};

// Starts every statement from one runtime thread in one go: on a pool of one busy connection they are
// all placed within microseconds, so they join its pipeline before it can count as stalled.
std::vector<std::future<DbResult<pg::Row>>> start_together(DbPool pool, std::vector<Single> statements) {
  auto starter = [](DbPool pool,
                    std::vector<Single> statements) -> asio::awaitable<std::vector<std::future<DbResult<pg::Row>>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<DbResult<pg::Row>>> started;
    for (auto& s : statements) {
      started.push_back(asio::co_spawn(ex, pool.fetch_one(std::move(s.sql), std::move(s.params)), asio::use_future));
    }
    co_return started;
  };
  return run(starter(std::move(pool), std::move(statements)));
}

class SessionEnded : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    url_ = url;
    monitor_ = test::open_monitor(url);
    ASSERT_TRUE(monitor_);
    key_ = lock_key();
    // Held by the monitor's session: whatever waits for it stays unanswered until released.
    ASSERT_OK(run(monitor_->query("SELECT pg_advisory_lock($1)", pg::Params{key_})));
  }
  void TearDown() override {
    if (monitor_) (void)run(monitor_->query("SELECT pg_advisory_unlock_all()"));
  }
  void release_lock() { ASSERT_OK(run(monitor_->query("SELECT pg_advisory_unlock($1)", pg::Params{key_}))); }
  std::string waits_for_lock(const std::string& marker) {
    return "SELECT pg_advisory_xact_lock($1), pg_backend_pid() /* " + marker + " */";
  }

  std::string url_;
  std::unique_ptr<pg::Connection> monitor_;
  std::int64_t key_ = 0;
};

// The connection is ended while a statement waits for a lock at the head of its pipeline and others wait
// behind it: none of them had run, so each runs again on a new connection and gets its own answer.
TEST_F(SessionEnded, UnansweredStatementsOfAPipelineRunAgainOnANewConnection) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 1));
  ASSERT_TRUE(pool);
  const std::string marker = unique_name("ended_pipeline");
  std::vector<Single> statements;
  statements.push_back({waits_for_lock(marker), pg::Params{key_}});
  for (std::int32_t i = 0; i < 8; ++i) statements.push_back({"SELECT $1::int4", pg::Params{i}});
  auto started = start_together(pool, std::move(statements));
  ASSERT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
  ASSERT_EQ(pool.stats().open, 1u);
  ASSERT_EQ(pool.stats().waiting, 0u) << "the statements did not all join the one pipeline";

  auto ended_pid = run(monitor_->fetch_one(
      "SELECT pid FROM pg_stat_activity WHERE query LIKE '%" + marker + "%' AND pid <> pg_backend_pid()", {}));
  ASSERT_OK(ended_pid);
  ASSERT_OK(run(monitor_->query(terminate_query(marker))));
  // The head, placed again, waits for the lock on its new session.
  ASSERT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
  release_lock();

  auto head = started[0].get();
  ASSERT_OK(head);
  EXPECT_NE(head->get<std::int32_t>(1).value_or(-1), ended_pid->get<std::int32_t>(0).value_or(-1));
  for (std::int32_t i = 0; i < 8; ++i) {
    auto r = started[static_cast<std::size_t>(i) + 1].get();
    ASSERT_OK(r);
    EXPECT_EQ(r->get<std::int32_t>(0).value_or(-1), i);
  }
  EXPECT_EQ(pool.stats().open, 1u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

// A batch, each statement a transaction of its own: those the server answered before it ended the session
// keep their answers and ran once; the others run once more, on another connection.
TEST_F(SessionEnded, BatchStatementsNotAnsweredRunAgainOnce) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 2));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("ended_batch");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (n int4 PRIMARY KEY)")));
  const std::string marker = unique_name("ended_batch_lock");
  std::vector<pg::Statement> batch;
  batch.push_back({"INSERT INTO " + table + " VALUES (1) RETURNING pg_backend_pid()", {}});
  batch.push_back({waits_for_lock(marker), pg::Params{key_}});
  batch.push_back({"INSERT INTO " + table + " VALUES (3) RETURNING pg_backend_pid()", {}});
  auto running = test::start(pool.run_each(std::move(batch)));
  ASSERT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
  ASSERT_OK(run(monitor_->query(terminate_query(marker))));
  ASSERT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
  release_lock();

  auto ran = running.result.get();
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 3u);
  for (const auto& r : *ran) ASSERT_OK(r);
  const auto pid_of = [&](std::size_t i) { return (*(*ran)[i])[0].get<std::int32_t>(0).value_or(-1); };
  EXPECT_NE(pid_of(0), pid_of(2)) << "the statements after the ended session's last answer ran on it";
  auto rows = run(pool.fetch_one("SELECT count(*)::int8, sum(n)::int8 FROM " + table, {}));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->get<std::int64_t>(0).value_or(-1), 2);
  EXPECT_EQ(rows->get<std::int64_t>(1).value_or(-1), 4);
  ASSERT_OK(run(pool.execute("DROP TABLE " + table)));
}

// Inside a caller's transaction nothing runs again: the caller sees the session's end.
TEST_F(SessionEnded, InsideATransactionTheCallerGetsTheServersFailure) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 2));
  ASSERT_TRUE(pool);
  const std::string marker = unique_name("ended_tx");
  auto conn = run(pool.acquire());
  ASSERT_OK(conn);
  auto tx = run((*conn)->begin());
  ASSERT_OK(tx);
  auto waiting = test::start(tx->query(waits_for_lock(marker), pg::Params{key_}));
  ASSERT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
  ASSERT_OK(run(monitor_->query(terminate_query(marker))));
  auto r = waiting.result.get();
  ASSERT_FALSE(r.has_value()) << "the statement ran again";
  // The server's own word when it was read before the end of the stream, else the lost connection.
  EXPECT_TRUE(r.error().is_server("57P01") || r.error().kind() == DbFailure::Kind::Io) << r.error();
}

}  // namespace
}  // namespace tovik
