// A process at its open-files limit: a connection that cannot get its socket fails with the machine's
// refusal, named, and Unavailable, as a call refused a thread does; the pool serves again once
// descriptors are free.
#include <string>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/taken_descriptors.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::run;

const std::string kRefusal =
    "backend unavailable: could not start a connection to the database: Too many open files (the process or the "
    "machine may be at its limit of open files)";

void expect_refusal(const DbFailure& failure) {
  EXPECT_EQ(failure.kind(), DbFailure::Kind::Refused) << failure;
  const Error e = map_db_error(failure);
  EXPECT_EQ(e.kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(e.retryable());
  EXPECT_EQ(e.to_string(), kRefusal);
}

TEST(ConnectionWithoutDescriptors, FailsWithTheRefusalAndTheSamePoolServesOnceThereAreSome) {
  TOVIK_REQUIRE_PG_URL(url);
  const std::string port = std::to_string(test::port_of(url));
  DbPool pool = test::open_pool(test::pool_settings(url, 2));
  ASSERT_TRUE(pool);
  // The pool's one open connection is held, so that a statement needs a new one.
  auto held = run(pool.acquire());
  ASSERT_OK(held);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"address", url},
      {"localhost", "postgres://postgres@localhost:" + port + "/postgres"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = pg::parse_connection_string(c.url);
    ASSERT_OK(options);
    test::TakenDescriptors taken;
    ASSERT_GT(taken.held(), 0u);
    auto conn = run(pg::Connection::connect(*options, pg::Connection::Clock::now() + std::chrono::seconds(5)));
    auto statement = run(pool.execute("SELECT 1"));
    taken.release();
    ASSERT_FALSE(conn.has_value());
    expect_refusal(conn.error());
    ASSERT_FALSE(statement.has_value());
    expect_refusal(statement.error());
  }
  EXPECT_OK(run(pool.execute("SELECT 1")));
  EXPECT_EQ(pool.stats().open, 2u);
}

}  // namespace
}  // namespace tovik
