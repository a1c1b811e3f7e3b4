// Connection::run_each: several statements in one round trip, each treated by the server as if it had
// been sent alone.
#include <chrono>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;

// A session with a temporary table `batch_t (n int4 primary key)` holding the row 1.
class ConnectionBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = test::pg_url();
    if (!url) {
      if (test::in_ci()) FAIL() << "TOVIK_TEST_PG_URL is not set under CI";
      GTEST_SKIP() << "TOVIK_TEST_PG_URL is not set";
    }
    url_ = *url;
    conn_ = test::open_monitor(url_);
    ASSERT_TRUE(conn_);
    ASSERT_OK(run(conn_->execute_script("CREATE TEMP TABLE batch_t (n int4 PRIMARY KEY); INSERT INTO batch_t VALUES (1)")));
  }

  std::int64_t rows_in_table() {
    auto row = run(conn_->fetch_one("SELECT count(*)::int8 FROM batch_t", {}));
    EXPECT_OK(row);
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  }

  std::string url_;
  std::unique_ptr<pg::Connection> conn_;
};

std::vector<pg::Statement> statements_around_a_failure() {
  std::vector<pg::Statement> batch;
  batch.push_back({"INSERT INTO batch_t VALUES ($1) RETURNING txid_current()::int8", pg::Params{2}});
  batch.push_back({"INSERT INTO batch_t VALUES ($1)", pg::Params{2}});  // the key is taken: a failure
  batch.push_back({"SELECT count(*)::int8, txid_current()::int8 FROM batch_t", {}});
  batch.push_back({"SELECT $1::int4", pg::Params{7}});
  return batch;
}

TEST_F(ConnectionBatch, OutsideABlockEachStatementIsATransactionOfItsOwnAndAFailureEndsWithItself) {
  auto ran = run(conn_->run_each(statements_around_a_failure()));
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 4u);
  auto& results = *ran;
  ASSERT_OK(results[0]);
  const std::int64_t first_tx = (*results[0])[0].get<std::int64_t>(0).value_or(-1);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_TRUE(results[1].error().is_server("23505")) << results[1].error();
  ASSERT_OK(results[2]);
  // The third saw the first's row, committed, and not the failed second's; it ran in another transaction.
  EXPECT_EQ((*results[2])[0].get<std::int64_t>(0).value_or(-1), 2);
  EXPECT_NE((*results[2])[0].get<std::int64_t>(1).value_or(first_tx), first_tx);
  ASSERT_OK(results[3]);
  EXPECT_EQ((*results[3])[0].get<std::int32_t>(0).value_or(-1), 7);

  EXPECT_TRUE(conn_->reusable());
  EXPECT_EQ(rows_in_table(), 2);
}

TEST_F(ConnectionBatch, InsideABlockTheStatementsRunInItAsOneAfterTheOtherWould) {
  auto tx = run(conn_->begin());
  ASSERT_OK(tx);
  auto ran = run(conn_->run_each(statements_around_a_failure()));
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 4u);
  EXPECT_OK((*ran)[0]);
  EXPECT_TRUE(!(*ran)[1] && (*ran)[1].error().is_server("23505"));
  for (int i : {2, 3}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE((*ran)[i].has_value());
    EXPECT_TRUE((*ran)[i].error().is_server("25P02")) << (*ran)[i].error();  // the block has failed
  }
  EXPECT_TRUE(conn_->in_transaction());
  ASSERT_OK(run(tx->rollback()));
  EXPECT_TRUE(conn_->reusable());
  EXPECT_EQ(rows_in_table(), 1);
}

// A statement kept prepared whose result type changed under it did not run. Run again at the end of
// the batch it keeps its place; earlier, it would run after the statements behind it, so it fails.
TEST_F(ConnectionBatch, AStaleStatementIsRunAgainOnlyWhenItIsTheLast) {
  const std::string whole_rows = "SELECT * FROM batch_t WHERE n = $1";
  struct Case {
    const char* name;
    bool stale_last;
  };
  for (const Case c : {Case{"stale first", false}, Case{"stale last", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(run(conn_->query(whole_rows, {1})));  // prepared and kept with the table's current shape
    ASSERT_OK(run(conn_->execute_script(std::string("ALTER TABLE batch_t ADD COLUMN c_") + (c.stale_last ? "b" : "a") +
                                        " int4")));
    std::vector<pg::Statement> batch;
    batch.push_back({whole_rows, pg::Params{1}});
    batch.push_back({"INSERT INTO batch_t (n) VALUES ($1)", pg::Params{c.stale_last ? 11 : 10}});
    if (c.stale_last) std::swap(batch[0], batch[1]);
    auto ran = run(conn_->run_each(std::move(batch)));
    ASSERT_OK(ran);
    ASSERT_EQ(ran->size(), 2u);
    const auto& stale = (*ran)[c.stale_last ? 1 : 0];
    const auto& other = (*ran)[c.stale_last ? 0 : 1];
    EXPECT_OK(other);
    if (c.stale_last) {
      ASSERT_OK(stale);
      EXPECT_EQ((*stale)[0].columns(), 3);  // n and both added columns
    } else {
      ASSERT_FALSE(stale.has_value());
      EXPECT_TRUE(stale.error().is_server("0A000")) << stale.error();
    }
    // Either way the statement is prepared afresh next time.
    auto after = run(conn_->query(whole_rows, {1}));
    ASSERT_OK(after);
    EXPECT_TRUE(conn_->reusable());
  }
}

TEST_F(ConnectionBatch, RefusedBeforeAnythingIsSentLeavesTheConnectionUsable) {
  auto empty = run(conn_->run_each({}));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<pg::Statement> batch;
  batch.push_back({"INSERT INTO batch_t VALUES ($1)", pg::Params{3}});
  batch.push_back({"SELECT $1::text", pg::Params{std::string("a\0b", 3)}});
  auto refused = run(conn_->run_each(std::move(batch)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "parameter $1 holds U+0000, which PostgreSQL text cannot store");
  EXPECT_FALSE(conn_->broken());
  EXPECT_EQ(rows_in_table(), 1);  // not even the first statement went out
}

TEST_F(ConnectionBatch, ACancelledBatchStopsOnTheServerAndClosesTheConnection) {
  auto monitor = test::open_monitor(url_);
  ASSERT_TRUE(monitor);
  std::vector<pg::Statement> batch;
  batch.push_back({"SELECT pg_sleep(10) /* cancel_mid_batch */", {}});
  batch.push_back({"INSERT INTO batch_t VALUES ($1)", pg::Params{4}});
  auto running = start(conn_->run_each(std::move(batch)));
  const std::string active =
      "SELECT count(*)::int8 FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%cancel_mid_batch%' "
      "AND pid <> pg_backend_pid()";
  ASSERT_EQ(test::wait_for_value(*monitor, active, 1), 1);
  running.op.cancel();
  ASSERT_EQ(running.result.wait_for(5s), std::future_status::ready);
  auto r = running.result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "operation cancelled");
  EXPECT_TRUE(conn_->broken());
  EXPECT_EQ(test::wait_for_value(*monitor, active, 0, 5s), 0);
}

}  // namespace
}  // namespace tovik
