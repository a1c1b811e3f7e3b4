/*
 * Creates a randomly named database through an admin pool and drops it through the same pool on
 * destruction. The pool stays connected to the server URL's database, since PostgreSQL will not
 * drop the database a session is using. The two free functions run SQL on a given pool and report
 * errors as test failures.
 */
#include "scratch_db.hpp"

#include <random>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik::test {

Result<ScratchDb> ScratchDb::create(const std::string& server_url) {
  auto admin = run(connect_pool(pool_settings(server_url, 2)));
  if (!admin) return fail(admin.error());
  std::random_device rd;
  std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  // Sixteen hex digits plus the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  std::string name = std::string("tovik_migrate_") + buf;
  auto created = run(admin->execute("CREATE DATABASE " + name));
  if (!created) return fail(map_db_error(std::move(created).error()));
  std::string url = with_database(server_url, name);
  return ScratchDb(std::move(*admin), std::move(name), std::move(url));
}

ScratchDb::ScratchDb(ScratchDb&& other) noexcept
    : admin_(std::move(other.admin_)), name_(std::move(other.name_)), url_(std::move(other.url_)) {
  // A moved-from string has an unspecified value. The empty name tells the destructor that this
  // object no longer owns a database.
  other.name_.clear();
}

ScratchDb::~ScratchDb() {
  if (name_.empty() || !admin_) return;
  auto dropped = run(admin_.execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
  if (!dropped) ADD_FAILURE() << "could not drop " << name_ << ": " << dropped.error().describe();
}

std::optional<std::string> query_text(const DbPool& pool, const std::string& sql) {
  auto rows = run(pool.query(sql));
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().describe();
    return std::nullopt;
  }
  // No row and a NULL value both come back as nullopt, without failing the test.
  if (rows->empty()) return std::nullopt;
  auto value = (*rows)[0].get<std::optional<std::string>>(0);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().describe();
    return std::nullopt;
  }
  return *value;
}

void exec(const DbPool& pool, const std::string& sql) {
  auto done = run(pool.execute(sql));
  if (!done) ADD_FAILURE() << sql << ": " << done.error().describe();
}

}  // namespace tovik::test
