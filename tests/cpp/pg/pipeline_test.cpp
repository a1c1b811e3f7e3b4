#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

std::string active_count_query(const std::string& marker) {
  return "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = 'tovik' AND state = 'active' AND "
         "query LIKE '%" + marker + "%' AND pid <> pg_backend_pid()";
}

// A pool of one connection: statements started while its first statement runs wait for it, then share
// its pipeline.
class SharedPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    url_ = url;
    pool_ = test::open_pool(test::pool_settings(url, 1));
    ASSERT_TRUE(pool_);
    monitor_ = test::open_monitor(url);
    ASSERT_TRUE(monitor_);
  }
  // Starts a statement that holds the connection until `marker` shows as active on the server, so that
  // statements started next are pipelined behind it.
  Running<DbResult<pg::Rows>> start_head(const std::string& marker, const char* seconds = "0.3") {
    auto head = start(pool_.query(std::string("SELECT pg_sleep(") + seconds + "), pg_backend_pid() /* " + marker + " */"));
    EXPECT_EQ(test::wait_for_value(*monitor_, active_count_query(marker), 1), 1);
    return head;
  }
  int backend_pid() {
    auto row = run(pool_.fetch_one("SELECT pg_backend_pid()"));
    return row ? row->get<std::int32_t>(0).value_or(-1) : -1;
  }
  std::string url_;
  DbPool pool_;
  std::unique_ptr<pg::Connection> monitor_;
};

// Callers sending their next statement the moment they have their answer, all on the one connection
// and from every runtime thread, each get their own statement's answer every time.
TEST_F(SharedPipeline, CallersBackToBackEachGetTheirOwnAnswers) {
  constexpr int kCallers = 16;
  static constexpr int kStatements = 200;
  std::atomic<int> wrong{0};
  auto caller = [](DbPool pool, int id, std::atomic<int>* wrong) -> asio::awaitable<int> {
    for (int i = 0; i < kStatements; ++i) {
      const std::int64_t mine = std::int64_t{id} * 1'000'000 + i;
      // Named before the co_await: g++ 12 mishandles temporaries inside the expression.
      std::string sql = "SELECT $1::int8";
      pg::Params params{mine};
      auto row = co_await pool.fetch_one(std::move(sql), std::move(params));
      if (!row || row->get<std::int64_t>(0).value_or(-1) != mine) wrong->fetch_add(1);
    }
    co_return kStatements;
  };
  std::vector<Running<int>> callers;
  for (int c = 0; c < kCallers; ++c) callers.push_back(start(caller(pool_, c, &wrong)));
  int done = 0;
  for (auto& c : callers) done += c.result.get();
  EXPECT_EQ(done, kCallers * kStatements);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool_.stats().open, 1u);
}

// Statements failing in the middle of a pipeline fail their own callers only, with their own errors; the
// statements before and after them, on the same connection, answer right.
TEST_F(SharedPipeline, AFailingStatementFailsOnlyItsCaller) {
  const std::string table = unique_name("pipe_fail");
  ASSERT_OK(run(pool_.execute("CREATE TABLE " + table + " (k int4 PRIMARY KEY)")));
  ASSERT_OK(run(pool_.execute("INSERT INTO " + table + " VALUES (1)")));
  struct Case {
    const char* name;
    std::string sql;  // one int4 parameter
    const char* sqlstate;  // empty: succeeds and returns its parameter
  };
  const std::vector<Case> cases = {
      {"division by zero", "SELECT 1 / ($1::int4 - $1::int4)", "22012"},
      {"unique violation", "INSERT INTO " + table + " VALUES ($1 * 0 + 1) RETURNING k", "23505"},
      {"syntax error, refused when prepared", "SELEC $1::int4", "42601"},
      {"missing table, refused when prepared", "SELECT k FROM " + table + "_missing WHERE k = $1", "42P01"},
      {"fine", "SELECT $1::int4", ""},
  };
  auto head = start_head("pipe_fail_head");
  // Each case twice, the second behind the first in the same pipeline (a statement whose prepare failed
  // earlier in the pipeline fails with that same error), each followed by one that succeeds.
  std::vector<std::pair<const Case*, Running<DbResult<pg::Rows>>>> ops;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      ops.emplace_back(&c, start(pool_.query(c.sql, pg::Params{std::int32_t{round + 10}})));
      ops.emplace_back(&cases.back(), start(pool_.query(cases.back().sql, pg::Params{std::int32_t{round + 20}})));
    }
  }
  EXPECT_EQ(pool_.stats().open, 1u);
  for (auto& [c, op] : ops) {
    SCOPED_TRACE(c->name);
    auto r = op.result.get();
    if (*c->sqlstate == '\0') {
      ASSERT_OK(r);
      ASSERT_EQ(r->size(), 1u);
      EXPECT_GE((*r)[0].get<std::int32_t>(0).value_or(-1), 10);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_server(c->sqlstate)) << r.error();
    }
  }
  auto h = head.result.get();
  ASSERT_OK(h);
  const int head_pid = (*h)[0].get<std::int32_t>(1).value_or(-1);
  EXPECT_EQ(backend_pid(), head_pid) << "the connection was replaced";
  EXPECT_EQ(pool_.stats().open, 1u);
  ASSERT_OK(run(pool_.execute("DROP TABLE " + table)));
}

// A caller cancelled while its statement waits in a pipeline or runs there returns at once; the others
// on the same connection get their own results, and the connection stays in use.
TEST_F(SharedPipeline, CancelledCallerLeavesTheOthersAndTheConnection) {
  auto head = start_head("pipe_cancel_head");
  auto queued = start(pool_.query("SELECT pg_sleep(0.5), 'queued' /* pipe_cancel_queued */"));
  std::vector<Running<DbResult<pg::Row>>> behind;
  for (int i = 0; i < 6; ++i) behind.push_back(start(pool_.fetch_one("SELECT $1::int4", pg::Params{std::int32_t{i}})));
  queued.op.cancel();
  ASSERT_EQ(queued.result.wait_for(5s), std::future_status::ready) << "the cancelled caller waited for its statement";
  if (auto r = queued.result.get(); !r) {
    EXPECT_EQ(r.error().message(), "operation cancelled");
  } else {
    ADD_FAILURE() << "a cancelled caller got a result";
  }
  auto h = head.result.get();
  ASSERT_OK(h);
  const int pid = (*h)[0].get<std::int32_t>(1).value_or(-1);
  for (int i = 0; i < 6; ++i) {
    auto r = behind[i].result.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->get<std::int32_t>(0).value_or(-1), i);
  }
  EXPECT_EQ(backend_pid(), pid) << "the connection was replaced";
  EXPECT_EQ(pool_.stats().open, 1u);
}

// The table under a statement changes shape while callers run it from the cache in one pipeline: each
// gets the new shape.
TEST_F(SharedPipeline, StatementsStaleInAPipelineAreRunAfresh) {
  const std::string table = unique_name("pipe_shape");
  ASSERT_OK(run(pool_.execute("CREATE TABLE " + table + " (k int4, v int4)")));
  ASSERT_OK(run(pool_.execute("INSERT INTO " + table + " VALUES (1, 10)")));
  const std::string sql = "SELECT * FROM " + table + " WHERE k = $1";
  auto before = run(pool_.fetch_one(sql, pg::Params{std::int32_t{1}}));
  ASSERT_OK(before);
  ASSERT_EQ(before->columns(), 2);
  ASSERT_OK(run(monitor_->execute("ALTER TABLE " + table + " ADD COLUMN extra int4 DEFAULT 7")));
  auto head = start_head("pipe_shape_head");
  std::vector<Running<DbResult<pg::Row>>> ops;
  for (int i = 0; i < 6; ++i) ops.push_back(start(pool_.fetch_one(sql, pg::Params{std::int32_t{1}})));
  for (auto& op : ops) {
    auto r = op.result.get();
    ASSERT_OK(r);
    EXPECT_EQ(r->columns(), 3);
    EXPECT_EQ(r->get<std::int32_t>("extra").value_or(-1), 7);
  }
  EXPECT_OK(head.result.get());
  ASSERT_OK(run(pool_.execute("DROP TABLE " + table)));
}

// Callers taking a whole connection for a transaction are served while single statements keep every
// connection busy: the statements stop joining shared connections until one comes back to the pool.
TEST(DbPoolSharing, TransactionsAreServedUnderAContinuousLoadOfStatements) {
  TOVIK_REQUIRE_PG_URL(url);
  auto settings = test::pool_settings(url, 2);
  settings.acquire_timeout = Duration::from_secs(20);
  DbPool pool = test::open_pool(settings);
  ASSERT_TRUE(pool);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<Running<int>> load;
  auto statements = [](DbPool pool, std::atomic<bool>* stop, std::atomic<int>* failures) -> asio::awaitable<int> {
    int n = 0;
    while (!stop->load()) {
      // Named before the co_await: g++ 12 mishandles temporaries inside the expression.
      std::string sql = "SELECT pg_sleep(0.001), $1::int4";
      pg::Params params{std::int32_t{n}};
      auto r = co_await pool.fetch_one(std::move(sql), std::move(params));
      if (!r) failures->fetch_add(1);
      ++n;
    }
    co_return n;
  };
  for (int c = 0; c < 16; ++c) load.push_back(start(statements(pool, &stop, &failures)));
  for (int i = 0; i < 5; ++i) {
    auto conn = run(pool.acquire());
    ASSERT_OK(conn);
    auto tx = run((*conn)->begin());
    ASSERT_OK(tx);
    EXPECT_OK(run(tx->query("SELECT 1")));
    EXPECT_OK(run(tx->commit()));
  }
  stop = true;
  int done = 0;
  for (auto& op : load) done += op.result.get();
  EXPECT_GT(done, 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.stats().open, 2u);
  EXPECT_EQ(pool.stats().waiting, 0u);
}

}  // namespace
}  // namespace tovik
