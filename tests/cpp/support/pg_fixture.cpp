/*
 * Gives a test its own PostgreSQL database and drops it afterwards. TestDatabase::create opens an
 * admin pool on the server, creates a uniquely named database through it, then opens the main pool
 * on that database and runs the migrations. The admin pool lives as long as the object, because
 * the database is dropped through it. Errors are recorded with ADD_FAILURE and do not stop the
 * test, so callers must check for a null pointer, an empty pool or empty rows.
 */
#include "support/pg_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <random>

#include "migrate/migrate.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

PoolSettings test_pool_settings(std::string url, std::uint32_t max_connections) {
  PoolSettings s;
  s.url = std::move(url);
  s.acquire_timeout = Duration::from_secs(60);
  s.max_connections = max_connections;
  return s;
}

PoolSettings pool_settings(std::string url, std::uint32_t max_connections) {
  PoolSettings s;
  s.url = std::move(url);
  s.acquire_timeout = Duration::from_secs(5);
  s.statement_timeout = Duration::from_secs(15);
  s.lock_timeout = Duration::from_secs(5);
  s.idle_in_transaction_session_timeout = Duration::from_secs(15);
  s.max_connections = max_connections;
  return s;
}

std::string with_database(const std::string& url, const std::string& dbname) {
  auto options = pg::parse_connection_string(url);
  if (!options) {
    ADD_FAILURE() << "cannot parse " << url << ": " << options.error().describe();
    return url;
  }
  options->set("dbname", dbname);
  std::string out;
  for (const auto& [k, v] : options->pairs) {
    if (!out.empty()) out.push_back(' ');
    out += k + "='";
    // Quotes and backslashes are escaped because the value sits between single quotes: a'b becomes
    // 'a\'b'. Quoting also keeps values with spaces, and empty ones, in one piece.
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

std::unique_ptr<TestDatabase> TestDatabase::create(const std::string& server_url, std::uint32_t max_connections) {
  // The process id separates test binaries running at once, the counter separates databases within
  // one process, and the random suffix makes a clash with a leftover of a reused process id
  // unlikely.
  static std::atomic<int> counter{0};
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  auto admin = run(connect_pool(test_pool_settings(server_url, 2)));
  if (!admin) {
    ADD_FAILURE() << "cannot reach the test server: " << admin.error();
    return nullptr;
  }
  db->admin_ = *admin;
  db->name_ = "tovik_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
              std::to_string(std::random_device{}() % 100000);
  auto created = run(db->admin_.execute("CREATE DATABASE " + db->name_));
  if (!created) {
    ADD_FAILURE() << "CREATE DATABASE failed: " << created.error().describe();
    return nullptr;
  }
  db->url_ = with_database(server_url, db->name_);
  auto pool = run(connect_pool(test_pool_settings(db->url_, max_connections)));
  if (!pool) {
    ADD_FAILURE() << "cannot open the test database: " << pool.error();
    return nullptr;
  }
  db->pool_ = *pool;
  auto migrated = run(migrate::run_migrations(migrate::MigrationLockWait{db->pool_}));
  if (!migrated) {
    ADD_FAILURE() << "migrations: " << migrated.error();
    return nullptr;
  }
  return db;
}

TestDatabase::~TestDatabase() {
  // The object lets go of its own pool first; FORCE then ends sessions that other pools still
  // hold.
  pool_ = DbPool();
  // After a failed create or a cut_off the name is set but the database is not there, so IF EXISTS
  // keeps this drop from failing the test.
  if (admin_ && !name_.empty()) {
    auto dropped = run(admin_.execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
    if (!dropped) ADD_FAILURE() << "DROP DATABASE failed: " << dropped.error().describe();
  }
}

void TestDatabase::cut_off() {
  pool_ = DbPool();
  auto dropped = run(admin_.execute("DROP DATABASE " + name_ + " WITH (FORCE)"));
  if (!dropped) ADD_FAILURE() << "DROP DATABASE failed: " << dropped.error().describe();
}

DbPool TestDatabase::open_pool(std::uint32_t max_connections) const {
  auto pool = run(connect_pool(test_pool_settings(url_, max_connections)));
  if (!pool) {
    ADD_FAILURE() << "cannot open a pool: " << pool.error();
    return {};
  }
  return *pool;
}

pg::Rows TestDatabase::exec(std::string sql, pg::Params params) const {
  auto rows = run(pool_.query(sql, std::move(params)));
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().describe();
    return {};
  }
  return *rows;
}

}  // namespace tovik::test
