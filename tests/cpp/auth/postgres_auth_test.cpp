/*
 * Runs the shared AuthContract suite and further tests against PostgresAuth on a real server. The
 * further tests look past the provider: they read the tables with SQL to see what is stored,
 * insert rows that have already expired, cut the database off and record the metrics. Each fixture
 * or harness creates a TestDatabase first and builds its providers on that database's pool. Only
 * the descriptor test runs without a server.
 */
#include "auth/postgres.hpp"

#include <thread>

#include "keys.hpp"
#include "support/auth_contract.hpp"
#include "support/capturing_recorder.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::AuthContract;

// Hands the URL back through a pointer because the function has to return void: the bare return
// that GoogleTest's skip and fatal checks use would not compile in create(), which returns a
// pointer. A URL left empty makes create() return null.
void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

// Deadlines follow the server's clock, so time is waited for.
class PostgresAuthHarness final : public test::AuthHarness {
 public:
  static std::unique_ptr<test::AuthHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresAuthHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<AuthProvider> make(const std::string& ns) override {
    // Every provider uses the same pool, so namespaces are kept apart by `ns` alone, not by
    // separate databases.
    return std::make_shared<PostgresAuth>(db_->pool(), ns);
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<AuthProvider>& p) override {
    return std::dynamic_pointer_cast<PostgresAuth>(p);
  }
  void advance(std::chrono::milliseconds by) override { std::this_thread::sleep_for(by); }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, AuthContract,
                         ::testing::Values(test::AuthHarnessFactory{"Postgres", [] { return PostgresAuthHarness::create(); }}),
                         test::AuthHarnessName);

// SetUp fills db_ before each test body, and auth() and one_text() depend on it. A failed ASSERT
// there keeps the body from running with a null pointer.
class PostgresAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
  }
  std::shared_ptr<PostgresAuth> auth(const std::string& ns = "") { return std::make_shared<PostgresAuth>(db_->pool(), ns); }
  // Reads the first column of the first row, which the query must give as text, hence the ::text
  // casts. The two placeholders keep a missing row apart from a NULL. In SQL, || with a NULL
  // operand gives NULL, so one NULL column turns the whole joined line into "<null>".
  std::string one_text(const std::string& sql) {
    auto rows = db_->exec(sql);
    if (rows.empty()) return "<no row>";
    return rows[0].get<std::string>(0).value_or("<null>");
  }
  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresAuthTest, OnlyDigestsAreStored) {
  auto a = auth("app");
  auto token = test::run(a->create_session("alice", {Duration::from_secs(60), Duration::from_secs(120)}));
  ASSERT_OK(token);
  auto key = test::run(a->create_api_key("alice", "ci"));
  ASSERT_OK(key);
  EXPECT_EQ(one_text("SELECT token_hash || '|' || user_id || '|' || app || '|' || idle_secs::text FROM tovik_sessions"),
            sha256_hex(*token) + "|alice|app|60");
  // Absolute deadline first: 120 s is 00:02:00, the idle 60 s is 00:01:00. Differences from
  // created_at are exact, whatever the time of the run.
  EXPECT_EQ(one_text("SELECT (abs_deadline - created_at)::text || '|' || (idle_deadline - created_at)::text "
                     "FROM tovik_sessions"),
            "00:02:00|00:01:00");
  EXPECT_EQ(one_text("SELECT id || '|' || key_hash || '|' || owner_id || '|' || label || '|' || app FROM tovik_api_keys"),
            key->id + "|" + sha256_hex(key->secret) + "|alice|ci|app");
  // Searches the stored columns for the raw token, and the two digest columns for the API key's
  // secret. The secret goes in without its first three characters, so a copy stored without them
  // would be found too. concat_ws skips NULLs, so an empty column cannot turn the comparison into
  // NULL and hide a match.
  const auto leaked = db_->exec(
      "SELECT count(*) FROM tovik_sessions s, tovik_api_keys k WHERE "
      "concat_ws('|', s.token_hash, s.user_id, s.app, k.id, k.key_hash, k.owner_id, k.label) LIKE '%' || $1 || '%' "
      "OR concat_ws('|', s.token_hash, k.key_hash) LIKE '%' || $2 || '%'",
      {*token, key->secret.substr(3)});
  // -1 stands for a NULL count, so a missing value cannot pass as zero matches.
  EXPECT_EQ(leaked[0].get<std::int64_t>(0).value_or(-1), 0);
}

TEST_F(PostgresAuthTest, SweepRemovesExpiredSessionsOfEveryNamespaceOnly) {
  auto a = auth("shop");
  auto live = test::run(a->create_session("live", {Duration::from_secs(600), Duration::from_secs(600)}));
  ASSERT_OK(live);
  // Writing the rows directly saves waiting for real expiry. The two "gone" rows are past their
  // idle deadline only, their absolute one being an hour away, so the idle deadline alone must be
  // enough for removal. One of them belongs to "blog", though the sweep runs through the "shop"
  // provider.
  db_->exec(
      "INSERT INTO tovik_sessions (token_hash, user_id, idle_secs, idle_deadline, abs_deadline, app) VALUES "
      "('h1', 'gone', 60, now() - interval '1 second', now() + interval '1 hour', 'shop'), "
      "('h2', 'gone', 60, now() - interval '1 second', now() + interval '1 hour', 'blog'), "
      "('h3', 'kept', 60, now() + interval '1 hour', now() + interval '2 hours', 'blog')");
  ASSERT_OK(test::run(a->sweep()));
  // Sorting by app puts blog before shop, which makes the joined text predictable.
  EXPECT_EQ(one_text("SELECT string_agg(user_id || '@' || app, ',' ORDER BY app, user_id) FROM tovik_sessions"),
            "kept@blog,live@shop");
  EXPECT_TRUE(test::run(a->validate_session(*live)).value().has_value());
}

TEST_F(PostgresAuthTest, DatabaseFailuresAreMapped) {
  auto a = auth();
  db_->cut_off();
  // Whether a lost database reads as unavailable or as an error depends on how the connection failed;
  // either way it is one of map_db_error's two answers, never a result.
  auto is_db_failure = [](const Error& e) {
    return e.to_string() == "backend unavailable: database temporarily unavailable" ||
           e.to_string() == "backend error: database error";
  };
  auto validated = test::run(a->validate_session("t"));
  ASSERT_FALSE(validated.has_value());
  EXPECT_TRUE(is_db_failure(validated.error())) << validated.error();
  auto created = test::run(a->create_api_key("o", "l"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(is_db_failure(created.error())) << created.error();
  auto swept = test::run(a->sweep());
  ASSERT_FALSE(swept.has_value());
  EXPECT_TRUE(is_db_failure(swept.error())) << swept.error();
  // Password work needs no database.
  auto phc = test::run(a->hash_password("pw"));
  ASSERT_OK(phc);
  EXPECT_EQ(test::run(a->verify_password("pw", *phc)), true);
}

TEST_F(PostgresAuthTest, EveryOperationIsMeasuredUnderItsName) {
  auto a = auth();
  // Declared after the provider and before the first operation, so it is in place for all four
  // calls below.
  test::ScopedRecorder recorder;
  auto token = test::run(a->create_session("alice", {Duration::from_secs(60), Duration::from_secs(60)}));
  ASSERT_OK(token);
  EXPECT_TRUE(test::run(a->validate_session(*token)).value().has_value());
  // Refused calls are measured too, with the outcome "invalid".
  EXPECT_ERROR(test::run(a->create_api_key("", "l")), ErrorKind::Invalid, "invalid input: user/owner id must not be empty");
  EXPECT_ERROR(test::run(a->verify_password("pw", "$md5$c29tZXNhbHRzb21lc2FsdA$ePRTZlxV5B9xY4g7mFDSfX/cth44zdjM")), ErrorKind::Invalid,
               "invalid input: malformed password hash: unsupported algorithm");
  std::vector<std::string> expected;
  // Listed in the order of the calls above. The vectors are compared element by element, so a
  // missing, doubled or reordered measurement fails the test.
  for (const auto& [op, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"create_session", "ok"}, {"validate_session", "ok"}, {"create_api_key", "invalid"}, {"verify_password", "invalid"}}) {
    const auto calls = test::op_metrics("auth", op, outcome);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  EXPECT_EQ(recorder.take(), expected);
}

TEST(PostgresAuthDescriptor, Answers) {
  // An empty pool is enough, since these answers do not depend on a connection.
  PostgresAuth a(DbPool{}, "");
  EXPECT_EQ(a.provider(), "postgres");
  EXPECT_EQ(a.primitive(), Primitive::Auth);
  EXPECT_TRUE(a.durable());
  EXPECT_EQ(a.caveats(), "none");
}

}  // namespace
}  // namespace tovik
