#include <string>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "pg/statement_cache.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::run;
using test::unique_name;

pg::Params one_int(std::int32_t v) { return pg::Params{v}; }

TEST(StatementCache, FindsByTextAndParameterTypes) {
  pg::StatementCache cache(4);
  auto a = cache.insert("SELECT $1", one_int(1));
  EXPECT_EQ(cache.find("SELECT $1", one_int(2)), a);
  // The same text with a parameter of another type is another statement on the server.
  EXPECT_EQ(cache.find("SELECT $1", pg::Params{std::string("x")}), nullptr);
  EXPECT_EQ(cache.find("SELECT $1 ", one_int(1)), nullptr);
  auto b = cache.insert("SELECT $1", pg::Params{std::string("x")});
  EXPECT_NE(a->name, b->name);
  // Found again whichever of the two was used last.
  EXPECT_EQ(cache.find("SELECT $1", one_int(3)), a);
  EXPECT_EQ(cache.find("SELECT $1", pg::Params{std::string("y")}), b);
  EXPECT_EQ(cache.find("SELECT $1", one_int(4)), a);
  EXPECT_FALSE(cache.has_to_deallocate());

  // A long parameter list, with the types differing only in the last parameter.
  pg::Params many, many_but_last;
  for (int i = 0; i < 20; ++i) many.emplace_back(i);
  many_but_last = many;
  many_but_last.back() = pg::Param(std::string("z"));
  auto c = cache.insert("SELECT 20", many);
  (void)cache.find("SELECT $1", one_int(5));
  EXPECT_EQ(cache.find("SELECT 20", many), c);
  EXPECT_EQ(cache.find("SELECT 20", many_but_last), nullptr);
}

TEST(StatementCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  pg::StatementCache cache(2);
  auto a = cache.insert("A", {});
  auto b = cache.insert("B", {});
  ASSERT_EQ(cache.find("A", {}), a);  // B is now the least recently used
  auto c = cache.insert("C", {});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("B", {}), nullptr);
  EXPECT_EQ(cache.find("A", {}), a);
  EXPECT_EQ(cache.find("C", {}), c);
  EXPECT_EQ(cache.take_to_deallocate(), std::vector<std::string>{b->name});
  EXPECT_FALSE(cache.has_to_deallocate());
}

TEST(StatementCache, ErasedStatementsAreDeallocatedOnlyWhenTheServerHoldsThem) {
  pg::StatementCache cache(4);
  auto refused = cache.insert("A", {});
  auto stale = cache.insert("B", {});
  cache.erase(refused, false);
  cache.erase(stale, true);
  cache.erase(stale, true);  // a second time is a no-op
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.take_to_deallocate(), std::vector<std::string>{stale->name});
}

class PreparedStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    pool_ = test::open_pool(test::pool_settings(url, 1));
    ASSERT_TRUE(pool_);
    auto conn = run(pool_.acquire());
    ASSERT_OK(conn);
    conn_ = std::move(*conn);
  }
  std::int64_t prepared_on_session() {
    auto row = run(conn_->fetch_one("SELECT count(*)::int8 FROM pg_prepared_statements"));
    return row ? row->get<std::int64_t>(0).value_or(-1) : -1;
  }
  DbPool pool_;
  PooledConn conn_;
};

// More distinct statements than the cache keeps, run alone or each in a transaction block of its own:
// the session holds no more than the cache does, and every answer is right.
TEST_F(PreparedStatements, StaySessionBoundedAndAnswerRight) {
  constexpr int kDistinct = static_cast<int>(pg::StatementCache::kDefaultCapacity) + 60;
  for (const bool in_transactions : {false, true}) {
    SCOPED_TRACE(in_transactions ? "in transaction blocks" : "alone");
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kDistinct; ++i) {
        const std::string sql = "SELECT $1::int4 + " + std::to_string(i) + (in_transactions ? " + 0" : "");
        std::optional<pg::Transaction> tx;
        if (in_transactions) {
          auto begun = run(conn_->begin());
          ASSERT_OK(begun);
          tx.emplace(std::move(*begun));
        }
        auto row = run(conn_->fetch_one(sql, one_int(round)));
        ASSERT_OK(row);
        ASSERT_EQ(row->get<std::int32_t>(0).value_or(-1), round + i);
        if (tx) ASSERT_OK(run(tx->commit()));
      }
    }
    // Counted inside a block too, where nothing is deallocated before the count.
    std::optional<pg::Transaction> tx;
    if (in_transactions) {
      auto begun = run(conn_->begin());
      ASSERT_OK(begun);
      tx.emplace(std::move(*begun));
    }
    const auto held = prepared_on_session();
    if (tx) ASSERT_OK(run(tx->rollback()));
    EXPECT_GT(held, 0);
    EXPECT_LE(held, static_cast<std::int64_t>(pg::StatementCache::kDefaultCapacity) + 1);
  }
}

// A statement the server refuses is not kept: the same text works once what it needs exists.
TEST_F(PreparedStatements, RefusedStatementIsNotCached) {
  const std::string table = unique_name("later");
  const std::string sql = "SELECT count(*)::int8 FROM " + table + " WHERE k = $1";
  for (int i = 0; i < 2; ++i) {
    auto missing = run(conn_->fetch_one(sql, one_int(1)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is_server("42P01")) << missing.error();
  }
  ASSERT_OK(run(conn_->execute("CREATE TEMP TABLE " + table + " (k int4)")));
  auto found = run(conn_->fetch_one(sql, one_int(1)));
  ASSERT_OK(found);
  EXPECT_EQ(found->get<std::int64_t>(0).value_or(-1), 0);
}

// The table under a cached statement changes shape, or the session drops every prepared statement:
// the next run of the statement answers as a fresh one would. Inside a transaction block the stale run
// has spoiled the transaction, so the caller sees it once; the statement is right again afterwards.
TEST_F(PreparedStatements, StatementsStaleAfterChangesUnderThem) {
  struct Case {
    const char* name;
    const char* change;  // {t}: the table
    bool in_transaction;
  };
  const Case cases[] = {
      {"column added", "ALTER TABLE {t} ADD COLUMN extra int4 DEFAULT 7", false},
      {"column type changed", "ALTER TABLE {t} ALTER COLUMN v TYPE int8", false},
      {"statements deallocated", "DEALLOCATE ALL", false},
      {"session discarded", "DISCARD ALL", false},
      {"column added, in a transaction", "ALTER TABLE {t} ADD COLUMN extra int4 DEFAULT 7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = unique_name("shape");
    ASSERT_OK(run(conn_->execute_script("CREATE TABLE " + table + " (k int4, v int4); INSERT INTO " + table +
                                        " VALUES (1, 10)")));
    const std::string sql = "SELECT * FROM " + table + " WHERE k = $1";
    auto before = run(conn_->fetch_one(sql, one_int(1)));
    ASSERT_OK(before);
    ASSERT_EQ(before->columns(), 2);
    std::string change = c.change;
    if (const auto at = change.find("{t}"); at != std::string::npos) change.replace(at, 3, table);
    ASSERT_OK(run(conn_->execute_script(change)));
    const int columns_now = std::string(c.change).find("ADD COLUMN") != std::string::npos ? 3 : 2;
    if (c.in_transaction) {
      auto tx = run(conn_->begin());
      ASSERT_OK(tx);
      auto spoiled = run(tx->fetch_one(sql, one_int(1)));
      ASSERT_FALSE(spoiled.has_value());
      EXPECT_TRUE(spoiled.error().is_server("0A000")) << spoiled.error();
      EXPECT_OK(run(tx->rollback()));
    }
    auto after = run(conn_->fetch_one(sql, one_int(1)));
    ASSERT_OK(after);
    EXPECT_EQ(after->columns(), columns_now);
    EXPECT_EQ(after->get<std::int64_t>("v").value_or(-1), 10);
    ASSERT_OK(run(conn_->execute("DROP TABLE " + table)));
  }
}

}  // namespace
}  // namespace tovik
