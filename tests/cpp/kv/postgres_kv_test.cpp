/*
 * Checks PostgresKv against a real PostgreSQL server, in a database made for each harness or
 * fixture. The shared contract suite reaches the store through a harness that simulates passing
 * time by rewriting stored expiries. The fixture tests then read the table, the query plans and
 * the metrics directly, for what the contract cannot see. The last test starts this binary twice
 * more as workers. They meet the parent through two keys in the store, ready and go, race on the
 * same keys, and print their wins for the parent to add up.
 */
#include "kv/postgres.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "rt/spawn.hpp"
#include "support/capturing_recorder.hpp"
#include "support/kv_contract.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {
using test::KvContract;
using namespace std::chrono_literals;

// Moves time by moving every stored expiry back: the server's clock is the one that counts.
constexpr const char* kAgeExpiriesSql =
    "UPDATE tovik_kv SET expires_at = expires_at - make_interval(secs => $1) WHERE expires_at IS NOT NULL";

// Stands apart from create because the macro may end its function with a bare return, which a
// function that returns a value cannot hold. The caller sees that as a url that is still empty.
void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

// Providers made by one harness share its pool and so one table. Their namespaces are kept apart
// only by the key prefix, which is what lets a test look for leaks between them.
class PostgresKvHarness final : public test::KvHarness {
 public:
  // Answers null when there is no server URL or the database could not be made, so a harness that
  // comes out of here has a database and the other methods use db_ unchecked.
  static std::unique_ptr<test::KvHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresKvHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<KvProvider> make(const std::string& ns) override {
    return std::make_shared<PostgresKv>(db_->pool(), ns);
  }
  // Ages the rows of all namespaces in this database at once. Rows without an expiry are left
  // alone. After advance(5s), a row set just before with a 5 s ttl has its expiry at or before the
  // server's now(). The count goes over as a double because make_interval takes its seconds as
  // double precision.
  void advance(std::chrono::seconds by) override { db_->exec(kAgeExpiriesSql, {static_cast<double>(by.count())}); }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, KvContract,
                         ::testing::Values(test::KvHarnessFactory{"Postgres", [] { return PostgresKvHarness::create(); }}),
                         test::KvHarnessName);

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

// SetUp runs for each test, so each has a database to itself. Row counts and updates of the whole
// table therefore touch nothing but the test's own rows.
class PostgresKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
  }
  std::shared_ptr<PostgresKv> kv(const std::string& ns = "") { return std::make_shared<PostgresKv>(db_->pool(), ns); }
  // Counts stored rows whatever their namespace and whether or not they have expired, which the
  // provider's own calls would hide. A query without a usable answer gives -1, which no real count
  // can equal.
  std::int64_t row_count() {
    auto rows = db_->exec("SELECT count(*) FROM tovik_kv");
    return rows.empty() ? -1 : rows[0].get<std::int64_t>(0).value_or(-1);
  }
  // Follows the cursors until a page comes without one; an empty page alone does not end the walk.
  // A failed page is recorded as a test failure and the keys gathered so far are returned, so the
  // caller's comparison still runs.
  std::vector<std::string> scan_all(KvProvider& store, const std::string& prefix, std::uint32_t limit) {
    std::vector<std::string> out;
    std::optional<std::string> cursor;
    for (;;) {
      auto page = test::run(store.scan(prefix, cursor, limit));
      if (!page) {
        ADD_FAILURE() << page.error();
        return out;
      }
      out.insert(out.end(), page->keys.begin(), page->keys.end());
      if (!page->cursor) return out;
      cursor = page->cursor;
    }
  }

  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresKvTest, ExpiredRowsWaitForTheSweep) {
  auto store = kv("app");
  ASSERT_OK(test::run(store->set("gone", b("v"), {Duration::from_secs(1), SetMode::Always})));
  ASSERT_OK(test::run(store->set("kept", b("v"), {})));
  ASSERT_OK(test::run(store->set("later", b("v"), {Duration::from_secs(100), SetMode::Always})));
  // Two seconds back puts gone one second past its expiry, while later still has about 98 s and
  // kept has no expiry to move.
  db_->exec(kAgeExpiriesSql, {2.0});
  EXPECT_EQ(test::run(store->get("gone")).value(), std::nullopt);
  EXPECT_EQ(test::run(store->exists("gone")), false);
  EXPECT_EQ(test::run(store->del("gone")), false);
  EXPECT_EQ(row_count(), 3) << "reads and deletes leave expired rows in place";

  // The sweep has no namespace condition: another runtime's pass cleans this namespace too.
  ASSERT_OK(test::run(kv("other")->sweep()));
  // Only gone was due, so three rows become two.
  EXPECT_EQ(row_count(), 2);
  EXPECT_EQ(test::run(store->exists("kept")), true);
  EXPECT_EQ(test::run(store->exists("later")), true);
}

// The ttls are given as seconds and nanoseconds: 0.5 s and 2.1 s. What is left is measured a
// little after the writes, so each check is a range: above the ttl asked for, which only rounding
// up can give, and at most the rounded value.
TEST_F(PostgresKvTest, TtlIsWholeSecondsOnTheServerClock) {
  auto store = kv();
  ASSERT_OK(test::run(store->set("half", b("v"), {Duration{0, 500'000'000}, SetMode::Always})));
  ASSERT_OK(test::run(store->set("long", b("v"), {Duration{2, 100'000'000}, SetMode::Always})));
  // The remaining time is worked out by the server from its own now(), so a difference between its
  // clock and this machine's cannot shift the result. The cast gives a type that the driver reads
  // as a double.
  auto rows = db_->exec("SELECT key, extract(epoch FROM expires_at - now())::float8 FROM tovik_kv ORDER BY key");
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, double> left;
  for (const auto& r : rows) left[r.get<std::string>(0).value()] = r.get<double>(1).value();
  EXPECT_GT(left["half"], 0.5) << "0.5 s is stored as 1 s";
  EXPECT_LE(left["half"], 1.0);
  EXPECT_GT(left["long"], 2.1) << "2.1 s is stored as 3 s";
  EXPECT_LE(left["long"], 3.0);
}

// The stored text is converted by the server, so the cases pin down what it accepts, and how its
// refusals are sorted into not an integer and overflow.
TEST_F(PostgresKvTest, IncrLetsTheServerJudgeTheStoredText) {
  auto store = kv();
  const char* not_int = "invalid input: value is not an integer";
  const char* overflow = "limit exceeded: counter overflow (exceeds i64)";
  struct Case {
    std::string stored;
    std::optional<std::int64_t> result;  // else the error below
    const char* error;
  };
  // The largest 64-bit value, ending in 807, is itself a valid integer and overflows only when 1
  // is added; the one ending in 808 is already out of range. Both must give the same limit error.
  // Blanks around 41 and the plus sign before 7 are accepted, and 0x10 is 16, so it becomes 17.
  const Case cases[] = {
      {"abc", std::nullopt, not_int},
      {"\xff\xfe", std::nullopt, not_int},
      {"99999999999999999999", std::nullopt, overflow},
      {"9223372036854775808", std::nullopt, overflow},
      {"9223372036854775807", std::nullopt, overflow},
      {" 41\n", 42, nullptr},
      {"+7", 8, nullptr},
      // Where the server's conversion differs from MemoryKv's rule: no Unicode blanks, but PostgreSQL
      // 16+ integer literals.
      {"\xE3\x80\x80" "5", std::nullopt, not_int},
      {"0x10", 17, nullptr},
  };
  // Each case overwrites the same key without a condition, so whatever the case before left there
  // does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_OK(test::run(store->set("n", b(c.stored), {})));
    auto got = test::run(store->incr("n", 1));
    if (c.result) {
      EXPECT_EQ(got, *c.result);
    } else {
      // The expected kind is taken from the message's first letter: i for "invalid input",
      // anything else for the limit error. A case with a third kind of error would need a field of
      // its own.
      EXPECT_ERROR(got, c.error[0] == 'i' ? ErrorKind::Invalid : ErrorKind::Limit, c.error);
      EXPECT_EQ(test::run(store->get("n")).value(), b(c.stored)) << "a refused incr changes nothing";
    }
  }
}

// In a LIKE pattern, % stands for any run of characters, _ for any one, and the backslash is the
// escape. Unescaped, the prefix 50%_off would also find 50xyoff and 50%Xoff, and back_ would also
// find backslash and backXslash.
TEST_F(PostgresKvTest, ScanPrefixesMatchLiterally) {
  auto store = kv("app");
  for (const char* k : {"50%_off", "50%_off/2", "50xyoff", "50%Xoff", "50%_of", "back\\slash", "backslash",
                        "back_slash", "backXslash"}) {
    ASSERT_OK(test::run(store->set(k, b("v"), {})));
  }
  // The namespace needs the same escaping as the prefix. Its pattern starts with app%:, and as %
  // can match nothing, an unescaped one would also take in the keys stored under app:.
  ASSERT_OK(test::run(kv("app%")->set(":50%_off", b("v"), {})));
  EXPECT_EQ(scan_all(*store, "50%_off", 10), (std::vector<std::string>{"50%_off", "50%_off/2"}));
  EXPECT_EQ(scan_all(*store, "back\\", 10), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(scan_all(*store, "back_", 10), std::vector<std::string>{"back_slash"});
  EXPECT_EQ(scan_all(*kv("app%"), "", 10), std::vector<std::string>{":50%_off"});
}

// An index range serves a LIKE prefix only if the key column sorts by bytes. The index then also
// delivers the rows in ORDER BY order, so LIMIT can stop early; a Sort step would mean reading all
// matches first.
TEST_F(PostgresKvTest, ScanWalksThePrimaryKeyIndex) {
  db_->exec("INSERT INTO tovik_kv (key, value) SELECT 'app:k' || lpad(i::text, 5, '0'), ''::bytea "
            "FROM generate_series(1, 10000) AS i");
  // Gives the planner real statistics for the rows just inserted. Without them its choice could
  // rest on guesses about the table, and the check on the plan would prove little.
  db_->exec("ANALYZE tovik_kv");
  // The provider's two scan statements, as it binds them.
  const std::pair<std::string, pg::Params> statements[] = {
      {"SELECT key FROM tovik_kv WHERE key LIKE $1 ESCAPE '\\' AND (expires_at IS NULL OR expires_at > now()) "
       "ORDER BY key LIMIT $2",
       {like_prefix_pattern("app:k0"), std::int64_t{100}}},
      {"SELECT key FROM tovik_kv WHERE key LIKE $1 ESCAPE '\\' AND key > $2 AND (expires_at IS NULL OR expires_at > "
       "now()) ORDER BY key LIMIT $3",
       {like_prefix_pattern("app:k"), std::string("app:k05000"), std::int64_t{100}}},
  };
  // The first statement's prefix fits 9,999 of the 10,000 keys and the second's cursor leaves
  // 5,000 to come, so each has far more matches than its limit of 100.
  for (const auto& [sql, params] : statements) {
    SCOPED_TRACE(sql);
    std::string plan;
    // EXPLAIN answers one row per line of the plan, joined here so that the searches below cover
    // all of it.
    for (const auto& row : db_->exec("EXPLAIN " + sql, params)) plan += row.get<std::string>(0).value() + "\n";
    EXPECT_NE(plan.find("Index Scan using tovik_kv_pkey"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
  }
}

TEST_F(PostgresKvTest, ScanPagesThroughChurnWithoutLossOrRepeat) {
  db_->exec("INSERT INTO tovik_kv (key, value) SELECT 'p:' || lpad(i::text, 5, '0'), ''::bytea "
            "FROM generate_series(0, 9999) AS i");
  auto store = kv();
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  // Keys that sort between the stable ones come and go while the scan runs.
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      // The key depends only on i, so an odd pass can rebuild and delete what the even pass before
      // it set. For i = 2: 2 * 7919 = 15838, plus 10000 is 25838, without its first digit 5838, so
      // the key is p:5838-x2, and pass 3 removes it. The hyphen tells these keys from the stable
      // ones.
      const std::string k = "p:" + std::to_string(10000 + (i * 7919) % 90000).substr(1) + "-x" + std::to_string(i % 5);
      if (i % 2 == 0) {
        (void)test::run(store->set(k, b("v"), {}));
      } else {
        (void)test::run(store->del("p:" + std::to_string(10000 + ((i - 1) * 7919) % 90000).substr(1) + "-x" +
                                   std::to_string((i - 1) % 5)));
      }
      churned.fetch_add(1);
    }
  });
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  for (;; ++pages) {
    // With 97 keys a page, the 10,000 stable keys alone need 103 full pages and a short one. The
    // counter is not raised for the last page, so it still ends above the 100 checked below.
    auto page = test::run(store->scan("p:", cursor, 97));
    ASSERT_OK(page);
    seen.insert(seen.end(), page->keys.begin(), page->keys.end());
    if (!page->cursor) break;
    cursor = page->cursor;
  }
  // The thread uses the store and both atomics by reference, so it is stopped and joined before
  // the results are judged and long before those locals go away.
  stop = true;
  churn.join();
  EXPECT_GT(churned.load(), 100) << "the churn ran alongside the scan";
  EXPECT_GT(pages, 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "no key repeated";
  std::set<std::string> stable;
  for (const auto& k : seen) {
    // Churned keys may or may not turn up, depending on timing, so only keys without a hyphen are
    // counted.
    if (k.find('-') == std::string::npos) stable.insert(k);
  }
  EXPECT_EQ(stable.size(), 10'000u) << "no stable key lost";
}

// The pool's only connection is held until the test ends. A call that needs one can only time out
// as Unavailable after 300 ms, so a Limit error shows that the arguments were refused first.
TEST_F(PostgresKvTest, RefusedArgumentsTakeNoConnection) {
  PoolSettings settings = test::test_pool_settings(db_->url(), 1);
  settings.acquire_timeout = Duration::from_millis(300);
  auto pool = test::run(connect_pool(settings));
  ASSERT_OK(pool);
  PostgresKv store(*pool, "app");
  auto held = test::run(pool->acquire());
  ASSERT_TRUE(held.has_value()) << held.error().describe();
  // The prefix app: adds 4 bytes to the 509 of the key, which makes 513, one over the limit.
  EXPECT_ERROR(test::run(store.get(std::string(509, 'k'))), ErrorKind::Limit,
               "limit exceeded: key is 513 bytes including the namespace prefix; max is 512");
  EXPECT_ERROR(test::run(store.set("k", b("v"), {Duration::from_secs(3'153'600'001), SetMode::Always})),
               ErrorKind::Limit, "limit exceeded: ttl exceeds the backend maximum");
  // With its only connection held, an accepted call waits and times out.
  EXPECT_ERROR(test::run(store.get("k")), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
}

// The expected list grows in step with the calls and is compared whole at the end, so a missing,
// doubled or misplaced measurement fails. A new call needs its expect line right after it.
TEST_F(PostgresKvTest, EveryOperationIsMeasured) {
  auto store = kv("app");
  test::ScopedRecorder recorder;
  std::vector<std::string> expected;
  auto expect = [&](const char* op, const char* outcome) {
    for (auto& m : test::op_metrics("kv", op, outcome)) expected.push_back(std::move(m));
  };
  ASSERT_OK(test::run(store->set("k", b("1"), {})));
  expect("set", "ok");
  ASSERT_OK(test::run(store->get("k")));
  expect("get", "ok");
  ASSERT_OK(test::run(store->mget({"k", "x"})));
  expect("mget", "ok");
  // Asking for no keys at all still counts as an operation.
  ASSERT_OK(test::run(store->mget({})));
  expect("mget", "ok");
  ASSERT_OK(test::run(store->exists("k")));
  expect("exists", "ok");
  ASSERT_OK(test::run(store->incr("k", 1)));
  expect("incr", "ok");
  ASSERT_OK(test::run(store->expire("k", Duration::from_secs(5))));
  expect("expire", "ok");
  // The incr above has turned 1 into 2, so this cas finds the value it expects.
  ASSERT_OK(test::run(store->cas("k", b("2"), b("3"))));
  expect("cas", "ok");
  ASSERT_OK(test::run(store->scan("", std::nullopt, 10)));
  expect("scan", "ok");
  ASSERT_OK(test::run(store->del("k")));
  expect("delete", "ok");
  (void)test::run(store->set("k", b("v"), {Duration{}, SetMode::Always}));
  // A ttl of zero is refused as invalid, and the refusal is measured like any other outcome.
  expect("set", "invalid");
  (void)test::run(store->exists(std::string(600, 'k')));
  expect("exists", "limit");
  ASSERT_OK(test::run(store->set("text", b("abc"), {})));
  expect("set", "ok");
  (void)test::run(store->incr("text", 1));
  expect("incr", "invalid");
  // PostgreSQL text cannot hold U+0000: the driver refuses the parameter.
  (void)test::run(store->get(std::string("a\0b", 3)));
  expect("get", "backend");
  EXPECT_EQ(recorder.take(), expected);
}

TEST_F(PostgresKvTest, Descriptor) {
  auto store = kv();
  EXPECT_EQ(store->provider(), "postgres");
  EXPECT_EQ(store->primitive(), Primitive::Kv);
  EXPECT_TRUE(store->durable());
  EXPECT_EQ(store->caveats(), "none");
}

// Two processes, eight coroutines each: counters add up and conditional writes have one winner.
constexpr int kRaceKeys = 50;
// Also the size of each worker's pool, so that its coroutines need not queue for a connection and
// really do race in the database.
constexpr int kCoroutines = 8;
constexpr int kIncrsPerCoroutine = 1000;

// Each worker raises ready once it is connected and then waits for go.
TEST_F(PostgresKvTest, TwoProcessesShareOneStore) {
  auto store = kv();
  std::vector<std::unique_ptr<test::WorkerProcess>> workers;
  for (int i = 0; i < 2; ++i) {
    workers.push_back(std::make_unique<test::WorkerProcess>("PostgresKvWorker.Run",
                                                            std::map<std::string, std::string>{{"TOVIK_KV_WORKER_URL", db_->url()}}));
  }
  // Start both at once, once both are connected.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // A failed read counts as not ready yet and is tried again until the deadline.
  while (test::run(store->get("ready")).value_or(std::nullopt) != b("2")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "workers did not start";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_OK(test::run(store->set("go", b("1"), {})));

  std::map<std::string, int> wins;
  for (auto& w : workers) {
    bool ok = false;
    for (const auto& line : w->wait(&ok)) {
      // The workers' output also holds the test framework's own lines, so only those with the WIN
      // marker are taken.
      if (line.starts_with("WIN ")) ++wins[line.substr(4)];
    }
    EXPECT_TRUE(ok) << "a worker failed";
  }
  // 2 processes * 8 coroutines * 1000 increments make 16000; one lost update would leave it lower.
  EXPECT_EQ(test::run(store->get("counter")).value(), b(std::to_string(2 * kCoroutines * kIncrsPerCoroutine)));
  for (int i = 0; i < kRaceKeys; ++i) {
    for (const char* kind : {"cas-", "nx-"}) {
      const std::string key = kind + std::to_string(i);
      // Looking up a key that nobody reported creates it with 0, so a race without a winner fails
      // here just as one with two does.
      EXPECT_EQ(wins[key], 1) << key;
    }
  }
}

// The worker side of TwoProcessesShareOneStore; does nothing in a normal run.
TEST(PostgresKvWorker, Run) {
  const std::string url = test::worker_env("TOVIK_KV_WORKER_URL");
  if (url.empty()) GTEST_SKIP() << "runs only as a worker process of TwoProcessesShareOneStore";
  auto pool = test::run(connect_pool(test::test_pool_settings(url, kCoroutines)));
  ASSERT_OK(pool);
  auto store = std::make_shared<PostgresKv>(*pool, "");
  // Raised only after the pool is connected, so that connecting does not eat into the race.
  ASSERT_OK(test::run(store->incr("ready", 1)));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!test::run(store->exists("go")).value_or(false)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }

  std::mutex mu;
  std::vector<std::string> won;
  std::atomic<int> failures{0};
  std::promise<void> all_done;
  // Starts at the full number instead of being raised at each spawn; otherwise a coroutine that
  // finished early could bring it to zero while others were still to be started.
  std::atomic<int> running{kCoroutines};
  const std::string me = std::to_string(::getpid());
  for (int c = 0; c < kCoroutines; ++c) {
    // The coroutine gets what it needs as parameters, which are kept in its own frame. Captures
    // would live in the lambda object, a temporary that is gone once this statement ends. The
    // pointers lead to locals of this test, which waits for all_done before it leaves.
    rt::spawn(
        [](std::shared_ptr<PostgresKv> store, std::string me, std::mutex* mu, std::vector<std::string>* won,
           std::atomic<int>* failures) -> asio::awaitable<void> {
          for (int i = 0; i < kRaceKeys; ++i) {
            const std::string cas_key = "cas-" + std::to_string(i);
            const std::string nx_key = "nx-" + std::to_string(i);
            // An expected value of nullopt means that the key must not exist yet, so this and the
            // IfNotExists write below are two ways to claim a key once.
            auto cas = co_await store->cas(cas_key, std::nullopt, Bytes(me));
            auto nx = co_await store->set(nx_key, Bytes(me), {std::nullopt, SetMode::IfNotExists});
            if (!cas || !nx) failures->fetch_add(1);
            // Taken after both awaits, so the mutex is never held while the coroutine is
            // suspended.
            std::lock_guard lock(*mu);
            if (cas && *cas) won->push_back(cas_key);
            if (nx && *nx) won->push_back(nx_key);
          }
          for (int i = 0; i < kIncrsPerCoroutine; ++i) {
            if (!co_await store->incr("counter", 1)) failures->fetch_add(1);
          }
        }(store, me, &mu, &won, &failures),
        [&](std::exception_ptr) {
          // fetch_sub answers the value from before, so 1 marks the last coroutine and the promise
          // is set exactly once.
          if (running.fetch_sub(1) == 1) all_done.set_value();
        });
  }
  all_done.get_future().wait();
  EXPECT_EQ(failures.load(), 0);
  // By now no coroutine is running, so the list can be read without the mutex.
  for (const auto& k : won) std::printf("WIN %s\n", k.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace tovik
