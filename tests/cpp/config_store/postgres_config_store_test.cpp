/*
 * Runs the shared ConfigContract suite against PostgresConfigStore, then tests what is special to
 * it: the read cache, races with its own writes, undecodable rows, a lost database and the
 * recorded metrics. The fixture puts ObservedTables between the store and the real tables, so a
 * read that the cache answers leaves the counter alone and a miss raises it. Time comes from a
 * manual clock, so expiry is exact and needs no waiting. Rows from "another process" bypass both
 * store and counter, which is how a test tells a cached answer from a queried one.
 */
#include "config_store/postgres.hpp"

#include <atomic>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "keys.hpp"
#include "rt/spawn.hpp"
#include "support/capturing_recorder.hpp"
#include "support/config_contract.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::ConfigContract;
using namespace std::chrono_literals;
using Raw = Result<std::optional<std::string>>;

// The result goes out through a pointer so that the function can return void. If the macro leaves
// early, the caller's string stays empty, and create() takes that as having no server.
void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

class PostgresConfigHarness final : public test::ConfigHarness {
 public:
  // Returns null when there is no URL or the database cannot be created, so a harness that exists
  // has a database and make() can use db_ unchecked.
  static std::unique_ptr<test::ConfigHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresConfigHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<ConfigStoreProvider> make(const std::string& ns, config::EnvLookup env) override {
    return std::make_shared<PostgresConfigStore>(db_->pool(), ns, system_clock(), std::move(env));
  }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, ConfigContract,
                         ::testing::Values(test::ConfigHarnessFactory{"Postgres",
                                                                      [] { return PostgresConfigHarness::create(); }}),
                         test::ConfigHarnessName);

// The PostgreSQL rows seen through a window: counts the reads that reach the database, and can hold one
// key's reads after the database answered, until released.
class ObservedTables final : public ConfigTables {
 public:
  explicit ObservedTables(std::shared_ptr<ConfigTables> inner) : inner_(std::move(inner)) {}

  // Raised before the inner call, so a read that fails counts too. Writes and deletes are not
  // counted.
  std::atomic<int> reads{0};

  // Takes the stored key, with its namespace, since that is what the store passes down. holding_
  // needs no reset: the earlier gate() clears it before its read returns, and the test waits for
  // that read before holding another key.
  void hold_reads_of(std::string stored_key) {
    std::lock_guard lock(mu_);
    held_key_ = std::move(stored_key);
    released_ = false;
  }
  void release() { released_ = true; }
  bool holding() const { return holding_.load(); }

  asio::awaitable<Result<std::optional<std::string>>> read_value(std::string stored_key) override {
    ++reads;
    // The query has to come before the gate: the answer is then already fixed, and a write made
    // during the hold cannot change it. The key is copied, not moved, because gate() still needs
    // it and refers to this frame's copy.
    auto r = co_await inner_->read_value(stored_key);
    co_await gate(stored_key);
    co_return r;
  }
  // Writes pass straight through without the gate, so the store can finish its own write while a
  // read of the same key is held.
  asio::awaitable<Status> write_value(std::string k, std::string v) override { return inner_->write_value(std::move(k), std::move(v)); }
  asio::awaitable<Result<bool>> delete_value(std::string k) override { return inner_->delete_value(std::move(k)); }
  asio::awaitable<Result<std::optional<FlagRule>>> read_rule(std::string stored_key) override {
    ++reads;
    auto r = co_await inner_->read_rule(stored_key);
    co_await gate(stored_key);
    co_return r;
  }
  asio::awaitable<Status> write_rule(std::string k, FlagRule r) override { return inner_->write_rule(std::move(k), std::move(r)); }
  asio::awaitable<Result<bool>> delete_rule(std::string k) override { return inner_->delete_rule(std::move(k)); }

 private:
  asio::awaitable<void> gate(const std::string& stored_key) {
    {
      // The lock ends with this block, before the first co_await. A mutex held across a suspension
      // could be released on another thread, and would block hold_reads_of() for the whole wait.
      std::lock_guard lock(mu_);
      if (stored_key != held_key_) co_return;
    }
    holding_ = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits on a short timer instead of blocking, which leaves the executor's thread free for the
    // write that the test makes meanwhile. as_tuple hands back the timer's error code as a value
    // instead of throwing it.
    while (!released_.load()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    holding_ = false;
  }

  std::shared_ptr<ConfigTables> inner_;
  // Guards held_key_; the two flags below are atomics because gate() and the test thread use them
  // without the lock.
  std::mutex mu_;
  std::string held_key_;
  std::atomic<bool> released_{false};
  std::atomic<bool> holding_{false};
};

class PostgresConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
    tables_ = std::make_shared<ObservedTables>(postgres_config_tables(db_->pool()));
    store_ = std::make_shared<PostgresConfigStore>(tables_, "app", clock_, env_.lookup());
  }
  // Another process's write, straight into the table.
  void write_behind(const char* table, const std::string& key, const std::string& column_value) {
    // The table decides the column: tovik_config has a text "value", while the other table has a
    // "rule" that needs a cast from the text parameter to jsonb.
    const std::string col = std::string(table) == "tovik_config" ? "value" : "rule";
    const std::string cast = col == "rule" ? "::jsonb" : "";
    // An upsert, so the same helper can add a row or replace one the store wrote. Table and column
    // are joined into the text because SQL parameters can stand only for values; the key goes
    // through ns_key so that it names the row the store will read.
    db_->exec(std::string("INSERT INTO ") + table + " (key, " + col + ") VALUES ($1, $2" + cast + ") ON CONFLICT (key) DO UPDATE SET " +
                  col + " = EXCLUDED." + col,
              {ns_key("app", key), column_value});
  }

  // Declared first and therefore destroyed last, after the store and the tables that work on its
  // pool.
  std::unique_ptr<test::TestDatabase> db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  test::FakeEnv env_;
  std::shared_ptr<ObservedTables> tables_;
  std::shared_ptr<PostgresConfigStore> store_;
};

TEST_F(PostgresConfigTest, OneQueryPerKeyPerThirtySeconds) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::run(store_->get_raw("missing")), Raw(std::nullopt));
  EXPECT_EQ(tables_->reads.load(), 1) << "absence is cached";
  write_behind("tovik_config", "missing", "arrived");
  clock_->advance(29s);
  EXPECT_EQ(test::run(store_->get_raw("missing")), Raw(std::nullopt)) << "another process's write waits for expiry";
  EXPECT_EQ(tables_->reads.load(), 1);
  // 29 s plus 1 s makes exactly 30 s, and at that age the entry is already stale, so this read
  // queries again.
  clock_->advance(1s);
  EXPECT_EQ(test::run(store_->get_raw("missing")), Raw("arrived"));
  EXPECT_EQ(tables_->reads.load(), 2);

  // Rules likewise.
  EXPECT_EQ(test::run(store_->flag("f", true, "u")), true);
  write_behind("tovik_flags", "f", R"("Off")");
  EXPECT_EQ(test::run(store_->flag("f", true, "u")), true);
  // The count goes on from 2: the first flag() call made the third read, and the second call was
  // answered from the cache even though an "Off" row had arrived.
  EXPECT_EQ(tables_->reads.load(), 3);
  clock_->advance(30s);
  EXPECT_EQ(test::run(store_->flag("f", true, "u")), false);
  EXPECT_EQ(tables_->reads.load(), 4);
}

TEST_F(PostgresConfigTest, OwnWritesAreSeenAtOnceWithoutAQuery) {
  ASSERT_OK(test::run(store_->set_raw("k", "v1")));
  write_behind("tovik_config", "k", "by someone else");
  EXPECT_EQ(test::run(store_->get_raw("k")), Raw("v1"));
  // The row now holds the other writer's value. The delete removes it and caches the absence, so
  // the next read still needs no query.
  ASSERT_OK(test::run(store_->delete_raw("k")));
  EXPECT_EQ(test::run(store_->get_raw("k")), Raw(std::nullopt));
  ASSERT_OK(test::run(store_->set_flag("f", FlagRule::on())));
  EXPECT_EQ(test::run(store_->flag("f", false, std::nullopt)), true);
  EXPECT_EQ(tables_->reads.load(), 0);

  // Deleting a rule that is not there still caches its absence, over another process's later rule.
  EXPECT_EQ(test::run(store_->delete_flag("g")), false);
  write_behind("tovik_flags", "g", R"("On")");
  EXPECT_EQ(test::run(store_->flag("g", false, std::nullopt)), false);
  EXPECT_EQ(tables_->reads.load(), 0);
}

// A read that fetched the old value before this process's own write must not leave that old value in
// the cache after the write completed.
TEST_F(PostgresConfigTest, ReadRacingOwnWriteNeverHidesTheWrite) {
  for (const bool rule : {false, true}) {
    SCOPED_TRACE(rule ? "rule" : "value");
    const std::string key = rule ? "race-rule" : "race-value";
    if (rule) write_behind("tovik_flags", key, R"("Off")"); else write_behind("tovik_config", key, "old");
    // From here the order is fixed: the reader fetches the old row and stops at the gate, the
    // store writes, and only then does the reader go on to offer its old answer to the cache.
    tables_->hold_reads_of(ns_key("app", key));
    std::promise<void> read_done;
    // Store and key are passed as parameters, not captured: a coroutine copies its parameters into
    // its frame, while captures live in the lambda object, which is gone before the coroutine
    // ends.
    auto reader = rule ? rt::spawn([](auto s, std::string k) -> asio::awaitable<void> { (void)co_await s->flag(k, false, "u"); }(store_, key),
                                   [&](std::exception_ptr) { read_done.set_value(); })
                       : rt::spawn([](auto s, std::string k) -> asio::awaitable<void> { (void)co_await s->get_raw(k); }(store_, key),
                                   [&](std::exception_ptr) { read_done.set_value(); });
    while (!tables_->holding()) std::this_thread::sleep_for(1ms);
    if (rule) {
      ASSERT_OK(test::run(store_->set_flag(key, FlagRule::on())));
    } else {
      ASSERT_OK(test::run(store_->set_raw(key, "new")));
    }
    tables_->release();
    // The reader must have finished before the check below, otherwise its late attempt to cache
    // the old value could come after the check and go unnoticed.
    read_done.get_future().wait();
    if (rule) {
      // Both the old "Off" rule and the default give false, so true can come only from the rule
      // just written.
      EXPECT_EQ(test::run(store_->flag(key, false, "u")), true);
    } else {
      EXPECT_EQ(test::run(store_->get_raw(key)), Raw("new"));
    }
  }
}

TEST_F(PostgresConfigTest, CacheHoldsAtMostTenThousandEntries) {
  for (int i = 0; i < 10'000; ++i) ASSERT_OK(test::run(store_->get_raw("k" + std::to_string(i))));
  EXPECT_EQ(tables_->reads.load(), 10'000);
  // Samples 11 keys, k0, k999 and so on up to k9990. The clock never moves in this test, so no
  // entry can go stale.
  for (int i = 0; i < 10'000; i += 999) ASSERT_OK(test::run(store_->get_raw("k" + std::to_string(i))));
  EXPECT_EQ(tables_->reads.load(), 10'000) << "all still cached";
  ASSERT_OK(test::run(store_->get_raw("one-more")));
  EXPECT_EQ(tables_->reads.load(), 10'001);
  // Adding the 10,001st key found nothing stale to drop and emptied the cache, so k0 is queried
  // again. "one-more" was stored after that and is still there below.
  ASSERT_OK(test::run(store_->get_raw("k0")));
  EXPECT_EQ(tables_->reads.load(), 10'002) << "a full cache of fresh entries starts over";
  ASSERT_OK(test::run(store_->get_raw("one-more")));
  EXPECT_EQ(tables_->reads.load(), 10'002);
}

TEST_F(PostgresConfigTest, UndecodableRulesGiveTheDefaultEveryTime) {
  write_behind("tovik_flags", "bad-name", R"({"Sometimes": 5})");
  write_behind("tovik_flags", "bad-percent", R"({"Percent": 256})");
  write_behind("tovik_flags", "wide-percent", R"({"Percent": 150})");
  // The default changes between rounds, so an answer remembered from an earlier round would show
  // up as a mismatch.
  for (const bool def : {true, false, true}) {
    EXPECT_EQ(test::run(store_->flag("bad-name", def, "u")), def);
    EXPECT_EQ(test::run(store_->flag("bad-percent", def, "u")), def);
  }
  // Two unreadable rules asked for in three rounds make six reads.
  EXPECT_EQ(tables_->reads.load(), 6) << "nothing is cached for a rule that cannot be read";
  for (int u = 0; u < 50; ++u) EXPECT_TRUE(test::run(store_->flag("wide-percent", false, "user-" + std::to_string(u))));
}

TEST_F(PostgresConfigTest, RulesAreStoredAsCompactJsonUnderTheNamespacedKey) {
  ASSERT_OK(test::run(store_->set_flag("list", FlagRule::allow_list({"a", "b\"c"}))));
  ASSERT_OK(test::run(store_->set_flag("pct", FlagRule::percent(25))));
  ASSERT_OK(test::run(store_->set_flag("on", FlagRule::on())));
  // The text comes from jsonb, which puts a space after colons and commas, so the expected strings
  // have spaces that flag_rule_to_json does not write.
  auto rows = db_->exec("SELECT key, rule::text FROM tovik_flags ORDER BY key");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.get<std::string>(0).value(), r.get<std::string>(1).value());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"app:list", R"({"AllowList": ["a", "b\"c"]})"}, {"app:on", R"("On")"}, {"app:pct", R"({"Percent": 25})"}}));
  // Another process reads them back from the database's rendering.
  PostgresConfigStore other(db_->pool(), "app");
  // This store has its own empty cache, so it has to decode the rows themselves.
  EXPECT_EQ(test::run(other.flag("list", false, "b\"c")), true);
  // The bucket is computed from the plain flag name "pct", not from the stored key "app:pct".
  EXPECT_EQ(test::run(other.flag("pct", true, "user-1")), percent_bucket("pct", "user-1") < 25);
}

TEST_F(PostgresConfigTest, FlagAnswersWhileTheDatabaseIsGone) {
  test::ScopedRecorder recorder;
  ASSERT_OK(test::run(store_->set_flag("cached", FlagRule::on())));
  EXPECT_EQ(test::run(store_->flag("cached-off", true, "u")), true);
  ASSERT_OK(test::run(store_->set_raw("value", "v")));
  (void)recorder.take();
  db_->cut_off();

  EXPECT_EQ(test::run(store_->flag("cached", false, "u")), true) << "a fresh entry answers";
  EXPECT_EQ(test::run(store_->flag("unknown", true, "u")), true) << "else the default";
  EXPECT_EQ(test::run(store_->flag("unknown", false, "u")), false);
  EXPECT_EQ(test::run(store_->get_raw("value")), Raw("v"));
  clock_->advance(30s);
  // The cached rule was On, so false shows that the default won over the stale entry.
  EXPECT_EQ(test::run(store_->flag("cached", false, "u")), false) << "a stale entry is not used";
  auto failed = test::run(store_->get_raw("value"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().kind() == ErrorKind::Unavailable || failed.error().kind() == ErrorKind::Backend)
      << failed.error();
  // The override is looked up before cache and database, so it answers for a key whose read has
  // just failed.
  env_.set("TOVIK_CFG_value", "from env");
  EXPECT_EQ(test::run(store_->get_raw("value")), Raw("from env"));

  const std::string flag_count = "tovik_ops_total{primitive=config,op=flag,outcome=ok,} +1";
  const std::string failure_label = outcome_label(failed.error()).data();
  // Follows the calls made since the cut-off: three flags, a cached get_raw, the stale flag, the
  // failed get_raw and the overridden one. flag() counts as "ok" even when it fell back to the
  // default. The failure label comes from the error received, since either kind is accepted above.
  std::vector<std::string> expected{flag_count, flag_count, flag_count};
  for (auto& m : test::op_metrics("config", "get_raw", "ok")) expected.push_back(m);
  expected.push_back(flag_count);
  for (auto& m : test::op_metrics("config", "get_raw", failure_label)) expected.push_back(m);
  for (auto& m : test::op_metrics("config", "get_raw", "ok")) expected.push_back(m);
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(PostgresConfigTest, EveryOperationIsMeasured) {
  test::ScopedRecorder recorder;
  std::vector<std::string> expected;
  // Appends the metrics expected for one operation. The whole list is compared once at the end, so
  // these calls must stay in the order of the store calls.
  auto expect = [&](const char* op, const char* outcome) {
    for (auto& m : test::op_metrics("config", op, outcome)) expected.push_back(std::move(m));
  };
  ASSERT_OK(test::run(store_->set_raw("k", "v")));
  expect("set_raw", "ok");
  ASSERT_OK(test::run(store_->get_raw("k")));
  expect("get_raw", "ok");
  env_.set("TOVIK_CFG_env", "x");
  ASSERT_OK(test::run(store_->get_raw("env")));
  expect("get_raw", "ok");
  (void)test::run(store_->get_raw(""));
  expect("get_raw", "invalid");
  (void)test::run(store_->set_raw("k", std::string(70'000, 'v')));
  expect("set_raw", "limit");
  ASSERT_OK(test::run(store_->delete_raw("k")));
  expect("delete_raw", "ok");
  ASSERT_OK(test::run(store_->set_flag("f", FlagRule::percent(5))));
  expect("set_flag", "ok");
  (void)test::run(store_->set_flag("f", FlagRule::allow_list(std::vector<std::string>(10'001, "x"))));
  expect("set_flag", "limit");
  (void)test::run(store_->flag("f", false, "u"));
  // flag() adds a single counter line, unlike the other operations, so it does not go through the
  // helper.
  expected.push_back("tovik_ops_total{primitive=config,op=flag,outcome=ok,} +1");
  ASSERT_OK(test::run(store_->delete_flag("f")));
  expect("delete_flag", "ok");
  (void)test::run(store_->delete_flag(std::string(300, 'k')));
  expect("delete_flag", "invalid");

  // A pool whose only connection is taken times out: Unavailable, counted as such.
  PoolSettings settings = test::test_pool_settings(db_->url(), 1);
  settings.acquire_timeout = Duration::from_millis(200);
  auto pool = test::run(connect_pool(settings));
  ASSERT_OK(pool);
  // Keeps the pool's only connection until the end of the test. Were it given back earlier, the
  // store below would get a connection and not time out.
  auto held = test::run(pool->acquire());
  ASSERT_TRUE(held.has_value()) << held.error().describe();
  PostgresConfigStore starved(*pool, "app");
  EXPECT_ERROR(test::run(starved.set_raw("k", "v")), ErrorKind::Unavailable,
               "backend unavailable: database temporarily unavailable");
  expect("set_raw", "unavailable");
  // The same timeout is hidden here: flag() answers with the default and is counted as "ok".
  EXPECT_EQ(test::run(starved.flag("f", true, std::nullopt)), true);
  expected.push_back("tovik_ops_total{primitive=config,op=flag,outcome=ok,} +1");
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(PostgresConfigTest, Descriptor) {
  EXPECT_EQ(store_->provider(), "postgres");
  EXPECT_EQ(store_->primitive(), Primitive::Config);
  EXPECT_TRUE(store_->durable());
  EXPECT_EQ(store_->caveats(), "none");
}

}  // namespace
}  // namespace tovik
