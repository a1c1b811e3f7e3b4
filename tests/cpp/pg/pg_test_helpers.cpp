#include "pg/pg_test_helpers.hpp"

namespace tovik::test {

DbPool open_pool(const PoolSettings& settings) {
  auto pool = run(connect_pool(settings));
  if (!pool) {
    ADD_FAILURE() << "connect_pool failed: " << pool.error();
    return DbPool();
  }
  return *pool;
}

std::unique_ptr<pg::Connection> open_monitor(const std::string& url) {
  auto options = pg::parse_connection_string(url);
  if (!options) {
    ADD_FAILURE() << options.error().describe();
    return nullptr;
  }
  options->set("application_name", "monitor");
  auto conn = run(pg::Connection::connect(*options, pg::Connection::Clock::now() + std::chrono::seconds(10)));
  if (!conn) {
    ADD_FAILURE() << conn.error().describe();
    return nullptr;
  }
  return std::move(*conn);
}

std::int64_t wait_for_value(pg::Connection& conn, const std::string& query, std::int64_t want,
                            std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::int64_t last = -1;
  for (;;) {
    auto row = run(conn.fetch_one(query));
    if (!row) {
      ADD_FAILURE() << row.error().describe();
      return last;
    }
    last = row->get<std::int64_t>(0).value_or(-1);
    if (last == want || std::chrono::steady_clock::now() > until) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovik::test
