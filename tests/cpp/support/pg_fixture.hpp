#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pg/pool.hpp"

namespace tovik::test {

// A database of its own on the test server for one test, migrated to the library's schema, so
// tests and test binaries running at the same time never see each other's rows. Dropped (with any
// session still on it) when the object goes.
class TestDatabase {
 public:
  // Creates the database; fails the current test and returns nullptr when it cannot.
  static std::unique_ptr<TestDatabase> create(const std::string& server_url, std::uint32_t max_connections = 16);
  ~TestDatabase();

  // A pool of `max_connections` on the database.
  const DbPool& pool() const { return pool_; }
  // Its connection string, for another pool or another process.
  const std::string& url() const { return url_; }
  // Opens one more pool on the database; fails the test on error.
  DbPool open_pool(std::uint32_t max_connections) const;
  // Runs one statement of test set-up or inspection; fails the test on error.
  pg::Rows exec(std::string sql, pg::Params params = {}) const;
  // Ends every session on the database and drops it: from then on every pool on it fails.
  void cut_off();

 private:
  TestDatabase() = default;

  DbPool admin_;
  std::string name_;
  std::string url_;
  DbPool pool_;
};

// Settings for a test pool on `url`: generous acquire time-out, no session time-outs.
PoolSettings test_pool_settings(std::string url, std::uint32_t max_connections);

// Settings for a pool on `url` as a default configuration opens it (statement 15 s, lock 5 s,
// idle-in-transaction 15 s), with a 5 s acquire time-out.
PoolSettings pool_settings(std::string url, std::uint32_t max_connections = 4);

// `url` with its database replaced by `dbname`, as a key=value connection string.
std::string with_database(const std::string& url, const std::string& dbname);

}  // namespace tovik::test
