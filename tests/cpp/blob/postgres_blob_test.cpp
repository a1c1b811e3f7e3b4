/*
 * Runs the shared blob contract against PostgresBlob on a real server and adds cases that need
 * direct SQL. The contract harness and the fixture both take a server URL, create a test database
 * and build stores on its pool. The tests go through the store with test::run and reach behind it
 * with db_->exec to alter rows or count them. Raw statements must name the stored key, which is
 * the namespace, a colon and the caller's key.
 */
#include "blob/postgres.hpp"

#include "support/blob_contract.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::BlobContract;

// Hands the URL back through the pointer so that the function can return void, as GoogleTest's
// skip and fatal macros require. If the assignment is not reached, the caller's string stays
// empty, which create() takes as no server.
void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

class PostgresBlobHarness final : public test::BlobHarness {
 public:
  // A null result means there is no URL or no database. On success the harness owns the database,
  // so stores from the same harness work on the same one.
  static std::unique_ptr<test::BlobHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresBlobHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  // Dereferences db_, so the harness must come from create(), which sets it.
  std::shared_ptr<BlobProvider> make(const std::string& ns, std::optional<std::string> secret) override {
    return std::make_shared<PostgresBlob>(BlobSettings{ns, "/api/files", std::move(secret)}, db_->pool());
  }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, BlobContract,
                         ::testing::Values(test::BlobHarnessFactory{"Postgres", [] { return PostgresBlobHarness::create(); }}),
                         test::BlobHarnessName);

class PostgresBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_TRUE(db_);
    store_ = std::make_shared<PostgresBlob>(BlobSettings{"app", "/f", std::nullopt}, db_->pool());
  }
  std::unique_ptr<test::TestDatabase> db_;
  std::shared_ptr<PostgresBlob> store_;
};

// The text column cannot hold U+0000 or invalid UTF-8: such a key is refused whole, never cut short.
TEST_F(PostgresBlobTest, KeysTheDatabaseCannotHoldAreRefusedNotTruncated) {
  ASSERT_OK(test::run(store_->put("a", Bytes::copy_of("short"), {})));
  // Were the first key cut at its NUL, get would find the row "a" and return "short" instead of an
  // error. The byte 0xff occurs nowhere in valid UTF-8.
  for (const std::string& key : {std::string("a\0b", 3), std::string("a\xff")}) {
    EXPECT_ERROR(test::run(store_->put(key, Bytes::copy_of("x"), {})), ErrorKind::Backend, "backend error: database error");
    EXPECT_ERROR(test::run(store_->get(key)), ErrorKind::Backend, "backend error: database error");
  }
  // The key is fine here; jsonb cannot hold U+0000 in a string, so the metadata value makes the
  // put fail.
  EXPECT_ERROR(test::run(store_->put("m", Bytes::copy_of("x"), PutOptions{std::nullopt, {{"k", std::string("\0", 1)}}})),
               ErrorKind::Backend, "backend error: database error");
  EXPECT_EQ(db_->exec("SELECT key FROM tovik_blobs ORDER BY key").size(), 1u);
  EXPECT_EQ(test::run(store_->get("a"))->value().str(), "short");
}

TEST_F(PostgresBlobTest, RowsWrittenByOthersAreReadSafely) {
  ASSERT_OK(test::run(store_->put("neg", Bytes::copy_of("x"), {})));
  ASSERT_OK(test::run(store_->put("bad", Bytes::copy_of("x"), {})));
  // A negative size must come back as 0; a plain cast to an unsigned 64-bit value would turn -5
  // into 2^64 - 5.
  db_->exec("UPDATE tovik_blobs SET size = -5 WHERE key = 'app:neg'");
  auto info = test::run(store_->head("neg"));
  ASSERT_OK(info);
  EXPECT_EQ((*info)->size, 0u);
  // These are valid jsonb but not objects of string values. The list call has an empty prefix, so
  // one bad row fails the whole page, although "neg" is still readable.
  for (const char* meta : {"[]", "{\"n\": 1}", "{\"n\": null}", "{\"n\": {}}"}) {
    SCOPED_TRACE(meta);
    db_->exec("UPDATE tovik_blobs SET metadata = $1::jsonb WHERE key = 'app:bad'", {std::string(meta)});
    EXPECT_ERROR(test::run(store_->head("bad")), ErrorKind::Backend, "backend error: database error");
    EXPECT_ERROR(test::run(store_->list("", std::nullopt, 10)), ErrorKind::Backend, "backend error: database error");
  }
}

TEST_F(PostgresBlobTest, ReplacingMovesLastModifiedToTheServerTimeOfThePut) {
  ASSERT_OK(test::run(store_->put("k", Bytes::copy_of("1"), {})));
  // Ageing the row by an hour makes the second put's time stand out without a sleep.
  db_->exec("UPDATE tovik_blobs SET last_modified = last_modified - interval '1 hour'");
  const WallTime old = test::run(store_->head("k"))->value().last_modified;
  ASSERT_OK(test::run(store_->put("k", Bytes::copy_of("2"), {})));
  // The new time should be about an hour past the old one; the spare minute absorbs rounding.
  EXPECT_GT(test::run(store_->head("k"))->value().last_modified, old + std::chrono::minutes(59));
}

TEST_F(PostgresBlobTest, Descriptor) {
  EXPECT_EQ(backend_report({store_}), (std::vector<BackendInfo>{{"blob", "postgres", true, "none"}}));
  EXPECT_OK(test::run(store_->sweep()));
}

}  // namespace
}  // namespace tovik
