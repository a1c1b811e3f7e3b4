// Statements waiting on another session's row locks stall their connections' pipelines: callers of
// other rows never join them, and either get a free connection or the pool's time-out.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::Running;
using test::start;
using test::unique_name;

constexpr const char* kUnavailable = "backend unavailable: database temporarily unavailable";

std::string lock_waits_query(const std::string& table) {
  return "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = 'tovik' AND wait_event_type = 'Lock' "
         "AND query LIKE '%" + table + "%'";
}

// max_connections 2 and a 1 s acquire time-out; another session holds rows 1 and 2 FOR UPDATE and two
// statements of the pool wait for them, one on each connection. Statements on other rows, started once
// those two wait, end while the locks are still held: with their answer or Unavailable after about the
// acquire time-out, never behind the locks. Also without any lock or statement time-out on the server.
TEST(DbPoolStall, CallersNeverWaitBehindAnotherSessionsLocks) {
  TOVIK_REQUIRE_PG_URL(url);
  struct Case {
    const char* name;
    Duration lock_timeout;
  };
  const Case cases[] = {{"lock_timeout 5 s", Duration::from_secs(5)}, {"no lock or statement time-out", Duration{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = test::pool_settings(url, 2);
    settings.acquire_timeout = Duration::from_secs(1);
    settings.lock_timeout = c.lock_timeout;
    if (c.lock_timeout.is_zero()) settings.statement_timeout = Duration{};
    DbPool pool = test::open_pool(settings);
    ASSERT_TRUE(pool);
    auto locker = test::open_monitor(url);
    ASSERT_TRUE(locker);
    auto monitor = test::open_monitor(url);
    ASSERT_TRUE(monitor);
    const std::string table = unique_name("stall");
    ASSERT_OK(run(pool.execute("CREATE TABLE " + table + " (k int4 PRIMARY KEY, v int4)")));
    ASSERT_OK(run(pool.execute("INSERT INTO " + table + " SELECT g, 0 FROM generate_series(1, 6) g")));

    ASSERT_OK(run(locker->execute_script("BEGIN; SELECT * FROM " + table + " WHERE k IN (1, 2) FOR UPDATE")));
    const std::string update = "UPDATE " + table + " SET v = v + 1 WHERE k = $1";
    std::vector<Running<DbResult<std::uint64_t>>> blocked;
    for (std::int32_t k : {1, 2}) blocked.push_back(start(pool.execute(update, pg::Params{k})));
    ASSERT_EQ(test::wait_for_value(*monitor, lock_waits_query(table), 2), 2);
    // Longer than a pipeline may wait before it counts as stalled.
    std::this_thread::sleep_for(100ms);

    std::vector<Running<DbResult<std::uint64_t>>> others;
    for (std::int32_t k : {3, 4, 5, 6}) {
      others.push_back(start(pool.execute(update, pg::Params{k})));
      others.push_back(start(pool.execute("SELECT v FROM " + table + " WHERE k = $1", pg::Params{k})));
    }
    for (auto& op : others) {
      ASSERT_EQ(op.result.wait_for(4s), std::future_status::ready) << "a caller of another row waited behind the locks";
      auto r = op.result.get();
      if (!r) EXPECT_ERROR(map_db_result(std::move(r)), ErrorKind::Unavailable, kUnavailable);
    }
    for (auto& op : blocked) {
      EXPECT_EQ(op.result.wait_for(0s), std::future_status::timeout) << "the locks were not held all along";
    }

    ASSERT_OK(run(locker->execute_script("ROLLBACK")));
    for (auto& op : blocked) EXPECT_OK(op.result.get());
    EXPECT_OK(run(pool.execute("DROP TABLE " + table)));
  }
}

}  // namespace
}  // namespace tovik
