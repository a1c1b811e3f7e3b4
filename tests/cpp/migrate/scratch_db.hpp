#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "pg/pool.hpp"
#include "support/pg_fixture.hpp"

namespace tovik::test {

// An empty database of its own on the test server, dropped (sessions and all) when this goes away.
class ScratchDb {
 public:
  static Result<ScratchDb> create(const std::string& server_url);
  ScratchDb(ScratchDb&& other) noexcept;
  ScratchDb& operator=(ScratchDb&&) = delete;
  ~ScratchDb();

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

 private:
  ScratchDb(DbPool admin, std::string name, std::string url)
      : admin_(std::move(admin)), name_(std::move(name)), url_(std::move(url)) {}

  DbPool admin_;
  std::string name_;
  std::string url_;
};

// Runs one statement on `pool` and returns its first column of its first row as text (NULL -> nullopt).
// Fails the calling test on a database error.
std::optional<std::string> query_text(const DbPool& pool, const std::string& sql);
// Runs one statement, failing the calling test on a database error.
void exec(const DbPool& pool, const std::string& sql);

}  // namespace tovik::test
