#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

namespace tovik::test {

// A plain blocking libpq connection for setting up and inspecting databases from outside the library.
class AdminConnection {
 public:
  explicit AdminConnection(const std::string& url);
  bool ok() const;
  std::string error() const;
  // Runs one statement; returns the first column of the first row, absent for no rows or NULL. A
  // failing statement fails the current test.
  std::optional<std::string> query(const std::string& sql);
  long long count(const std::string& sql);

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// The same server as `url`, database `dbname`, as a libpq keyword/value string.
std::string with_dbname(const std::string& url, const std::string& dbname);

struct ScratchDatabase {
  std::string name;
  std::string url;
};
// Creates a fresh, empty database on the server of `url`.
ScratchDatabase fresh_database(const std::string& url, const std::string& prefix);

// The number of client backends connected to `dbname`, other than the caller's own; waiting up to five seconds
// for it to reach `expected`, since a backend leaves pg_stat_activity a moment after its client closed.
long long settle_backend_count(const std::string& url, const std::string& dbname, long long expected);

// A URL on which nothing listens.
std::string refused_url();

}  // namespace tovik::test
