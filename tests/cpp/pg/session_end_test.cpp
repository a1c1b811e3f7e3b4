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
  // A statement that fails of itself (its table is missing, so its prepare fails), an insert of 1, a
  // statement that waits for the lock and an insert of 3, into `table`, which has no key that would
  // refuse a second insert.
  std::vector<pg::Statement> own_error_batch(const std::string& table, const std::string& marker) {
    std::vector<pg::Statement> batch;
    batch.push_back({"SELECT * FROM " + table + "_missing", {}});
    batch.push_back({"INSERT INTO " + table + " VALUES (1)", {}});
    batch.push_back({waits_for_lock(marker), pg::Params{key_}});
    batch.push_back({"INSERT INTO " + table + " VALUES (3)", {}});
    return batch;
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

// The pid of the session of the pool's whose statement marked `marker` waits for a lock, once there is
// one other than `not_pid` (0 when none came).
std::int32_t waiting_pid(pg::Connection& monitor, const std::string& marker, std::int32_t not_pid = 0) {
  const std::string others = " AND wait_event_type = 'Lock' AND pid <> " + std::to_string(not_pid);
  if (test::wait_for_value(monitor, active_count_query(marker) + others, 1) != 1) return 0;
  auto row = run(monitor.fetch_one("SELECT pid FROM pg_stat_activity WHERE application_name = 'tovik' AND state = "
                                   "'active' AND query LIKE '%" + marker + "%' AND pid <> pg_backend_pid()" + others,
                                   {}));
  return row ? row->get<std::int32_t>(0).value_or(0) : 0;
}

void terminate(pg::Connection& monitor, std::int32_t pid) {
  ASSERT_OK(run(monitor.query("SELECT pg_terminate_backend($1)", pg::Params{pid})));
}

// How many rows of `table` hold `n`.
std::int64_t rows_holding(DbPool& pool, const std::string& table, std::int32_t n) {
  auto row = run(pool.fetch_one("SELECT count(*)::int8 FROM " + table + " WHERE n = $1", pg::Params{n}));
  return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
}

// A batch whose first statement fails of itself (its table is missing, so its prepare fails) and whose
// third waits when the server ends its session: the first keeps its own error, the second, committed,
// runs once, and only the third and fourth are placed again. The table has no key that would refuse a
// second insert.
TEST_F(SessionEnded, ABatchStatementsOwnErrorKeepsItAndNothingCommittedRunsAgain) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 2));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("ended_own_error");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (n int4)")));
  const std::string marker = unique_name("ended_own_error_lock");
  auto running = test::start(pool.run_each(own_error_batch(table, marker)));
  const std::int32_t pid = waiting_pid(*monitor_, marker);
  ASSERT_NE(pid, 0);
  terminate(*monitor_, pid);
  ASSERT_NE(waiting_pid(*monitor_, marker, pid), 0) << "the waiting statement was not placed again";
  release_lock();

  auto ran = running.result.get();
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 4u);
  ASSERT_FALSE((*ran)[0].has_value());
  EXPECT_TRUE((*ran)[0].error().is_server("42P01")) << (*ran)[0].error();
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE((*ran)[i].has_value()) << i << ": " << (*ran)[i].error();
  EXPECT_EQ(rows_holding(pool, table, 1), 1) << "a committed statement ran again";
  EXPECT_EQ(rows_holding(pool, table, 3), 1);
  ASSERT_OK(run(pool.execute("DROP TABLE " + table)));
}

// The same batch on a pool of one connection whose session is ended twice: the placements run out.
// The statements the server never ran fail as the connection lost; those it answered keep their
// answers, the first its own error.
TEST_F(SessionEnded, ABatchWhosePlacementsRunOutKeepsWhatRanAndFailsOnlyWhatDidNot) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 1));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("ended_twice");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (n int4)")));
  const std::string marker = unique_name("ended_twice_lock");
  auto running = test::start(pool.run_each(own_error_batch(table, marker)));
  const std::int32_t first = waiting_pid(*monitor_, marker);
  ASSERT_NE(first, 0);
  terminate(*monitor_, first);
  const std::int32_t second = waiting_pid(*monitor_, marker, first);
  ASSERT_NE(second, 0) << "the waiting statement was not placed again";
  terminate(*monitor_, second);

  auto ran = running.result.get();
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 4u);
  ASSERT_FALSE((*ran)[0].has_value());
  EXPECT_TRUE((*ran)[0].error().is_server("42P01")) << (*ran)[0].error();
  EXPECT_TRUE((*ran)[1].has_value()) << (*ran)[1].error();
  for (std::size_t i = 2; i < 4; ++i) {
    ASSERT_FALSE((*ran)[i].has_value()) << i;
    EXPECT_EQ(map_db_error((*ran)[i].error()).kind(), ErrorKind::Unavailable) << i << ": " << (*ran)[i].error();
  }
  EXPECT_EQ(rows_holding(pool, table, 1), 1) << "a committed statement ran again";
  EXPECT_EQ(rows_holding(pool, table, 3), 0) << "a statement reported as never run ran";
  ASSERT_OK(run(pool.execute("DROP TABLE " + table)));
}

// A statement may fail with the SQLSTATE of a session's end as an ordinary ERROR (a function raising
// admin_shutdown, a foreign server's session ending): the session goes on. Nothing after it runs
// twice, and the session keeps serving.
TEST_F(SessionEnded, AnErrorWithTheCodeOfASessionsEndDoesNotEndTheSession) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 1));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("ended_error_only");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (n int4)")));
  const std::string raise = table + "_raise";
  ASSERT_OK(run(pool.execute("CREATE FUNCTION " + raise + "() RETURNS int4 LANGUAGE plpgsql AS $$ BEGIN RAISE "
                             "EXCEPTION USING ERRCODE = 'admin_shutdown', MESSAGE = 'a remote session ended'; END $$")));
  const std::string pid_sql = "SELECT pg_backend_pid()";
  auto before = run(pool.fetch_one(pid_sql));
  ASSERT_OK(before);

  {
    SCOPED_TRACE("batch");
    std::vector<pg::Statement> batch;
    batch.push_back({"INSERT INTO " + table + " VALUES (1)", {}});
    batch.push_back({"SELECT " + raise + "()", {}});
    batch.push_back({"INSERT INTO " + table + " VALUES (3)", {}});
    batch.push_back({pid_sql, {}});
    auto ran = run(pool.run_each(std::move(batch)));
    ASSERT_OK(ran);
    ASSERT_EQ(ran->size(), 4u);
    ASSERT_FALSE((*ran)[1].has_value());
    EXPECT_TRUE((*ran)[1].error().is_server("57P01")) << (*ran)[1].error();
    EXPECT_FALSE((*ran)[1].error().ends_session());
    EXPECT_EQ(map_db_error((*ran)[1].error()).kind(), ErrorKind::Backend);
    for (std::size_t i : {0u, 2u, 3u}) ASSERT_TRUE((*ran)[i].has_value()) << i << ": " << (*ran)[i].error();
    EXPECT_EQ((*(*ran)[3])[0].get<std::int32_t>(0).value_or(-1), before->get<std::int32_t>(0).value_or(-2))
        << "the batch's session was taken for ended";
    EXPECT_EQ(rows_holding(pool, table, 1), 1);
    EXPECT_EQ(rows_holding(pool, table, 3), 1) << "a statement after the error ran again";
  }

  {
    SCOPED_TRACE("shared");
    auto failed = run(pool.execute("SELECT " + raise + "()"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_server("57P01")) << failed.error();
    EXPECT_FALSE(failed.error().ends_session());
    auto after = run(pool.fetch_one(pid_sql));
    ASSERT_OK(after);
    EXPECT_EQ(after->get<std::int32_t>(0).value_or(-1), before->get<std::int32_t>(0).value_or(-2))
        << "the shared session was taken for ended";
  }
  ASSERT_OK(run(pool.execute("DROP TABLE " + table)));
  ASSERT_OK(run(pool.execute("DROP FUNCTION " + raise + "()")));
}

// One statement through each way the pool runs statements, its outcome as a status.
struct Way {
  const char* name;
  asio::awaitable<DbStatus> (*go)(DbPool pool, std::string sql);
};

asio::awaitable<DbStatus> shared_statement(DbPool pool, std::string sql) {
  auto r = co_await pool.execute(std::move(sql));
  if (!r) co_return db_fail(std::move(r).error());
  co_return DbStatus{};
}

asio::awaitable<DbStatus> batch_statement(DbPool pool, std::string sql) {
  std::vector<pg::Statement> batch;
  batch.push_back({std::move(sql), {}});
  auto r = co_await pool.run_each(std::move(batch));
  if (!r) co_return db_fail(std::move(r).error());
  if (!r->at(0)) co_return db_fail(std::move(r->at(0)).error());
  co_return DbStatus{};
}

asio::awaitable<DbStatus> own_connection_statement(DbPool pool, std::string sql) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  auto r = co_await (*conn)->execute(std::move(sql));
  if (!r) co_return db_fail(std::move(r).error());
  co_return DbStatus{};
}

const Way kWays[] = {{"shared", shared_statement}, {"batch", batch_statement}, {"own connection", own_connection_statement}};

// The statement's answer has arrived, and its commit, at its sync point, waits (for a deferred trigger
// that waits for a lock) when the server ends the session: whether it committed is unknown to the
// caller, so it neither succeeds nor runs again. It is no unexpected answer of the server's either.
TEST_F(SessionEnded, AnAnswerWhoseCommitTheSessionEndedIsNeitherConfirmedNorRunAgain) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 2));
  ASSERT_TRUE(pool);
  const std::string table = unique_name("ended_commit");
  ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (n int4)")));
  ASSERT_OK(run(pool.execute("CREATE FUNCTION " + table + "_wait() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                             "PERFORM pg_advisory_xact_lock(TG_ARGV[0]::int8); RETURN NULL; END $$")));
  ASSERT_OK(run(pool.execute("CREATE CONSTRAINT TRIGGER waits AFTER INSERT ON " + table +
                             " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + table + "_wait(" +
                             std::to_string(key_) + ")")));
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const std::string marker = unique_name("ended_commit_insert");
    auto running = test::start(way.go(pool, "INSERT INTO " + table + " VALUES (1) /* " + marker + " */"));
    const std::int32_t pid = waiting_pid(*monitor_, marker);
    ASSERT_NE(pid, 0);
    terminate(*monitor_, pid);
    auto r = running.result.get();
    ASSERT_FALSE(r.has_value()) << "the statement counted as done";
    EXPECT_EQ(r.error().describe(), "the server ended the session before the statement's commit was confirmed");
    EXPECT_EQ(map_db_error(r.error()).kind(), ErrorKind::Backend);
    release_lock();
    auto rows = run(pool.fetch_one("SELECT count(*)::int8 FROM " + table, {}));
    ASSERT_OK(rows);
    EXPECT_EQ(rows->get<std::int64_t>(0).value_or(-1), 0) << "the statement ran again";
    ASSERT_OK(run(monitor_->query("SELECT pg_advisory_lock($1)", pg::Params{key_})));
  }
  ASSERT_OK(run(pool.execute("DROP TABLE " + table)));
  ASSERT_OK(run(pool.execute("DROP FUNCTION " + table + "_wait()")));
}

// A statement that meets the end of one session after another until its placements run out (a pool of
// one connection places it twice) never ran: its caller may try it again.
TEST_F(SessionEnded, AStatementWhosePlacementsRunOutIsUnavailable) {
  DbPool pool = test::open_pool(test::pool_settings(url_, 1));
  ASSERT_TRUE(pool);
  for (const Way& way : {kWays[0], kWays[1]}) {
    SCOPED_TRACE(way.name);
    const std::string marker = unique_name("ended_again");
    auto running = test::start(way.go(pool, "SELECT pg_advisory_xact_lock(" + std::to_string(key_) + ") /* " +
                                                marker + " */"));
    const std::int32_t first = waiting_pid(*monitor_, marker);
    ASSERT_NE(first, 0);
    terminate(*monitor_, first);
    const std::int32_t second = waiting_pid(*monitor_, marker, first);
    ASSERT_NE(second, 0) << "the statement was not placed again";
    terminate(*monitor_, second);
    auto r = running.result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(map_db_error(r.error()).kind(), ErrorKind::Unavailable) << r.error();
  }
}

// A statement placed again after its session ended waits for room only for what is left of the acquire
// time-out it started with: its caller hears within that time-out, not a whole time-out later.
TEST_F(SessionEnded, APlacementAfterASessionEndedWaitsOnlyForWhatIsLeftOfTheAcquireTimeOut) {
  PoolSettings settings = test::pool_settings(url_, 2);
  settings.acquire_timeout = Duration::from_secs(2);
  DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  const std::string marker = unique_name("ended_deadline");
  const auto started = std::chrono::steady_clock::now();
  auto waiting = test::start(pool.fetch_one(waits_for_lock(marker), pg::Params{key_}));
  const std::int32_t pid = waiting_pid(*monitor_, marker);
  ASSERT_NE(pid, 0);
  // The pool's other connection is held, and a caller waits for a whole one: it takes the place the
  // ended session frees, and the statement placed again finds no room.
  auto held = run(pool.acquire());
  ASSERT_OK(held);
  auto next = test::start(pool.acquire());
  for (int i = 0; i < 1000 && pool.stats().waiting == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.stats().waiting, 1u);
  std::this_thread::sleep_until(started + 1200ms);
  terminate(*monitor_, pid);

  auto r = waiting.result.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbFailure::Kind::PoolTimedOut) << r.error();
  // A new time-out from the second placement would end at 3.2 s.
  EXPECT_LT(took, 2600ms);
  ASSERT_OK(next.result.get());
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
