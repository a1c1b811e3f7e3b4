#include "pg_admin.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik::test {

AdminConnection::AdminConnection(const std::string& url) : conn_(PQconnectdb(url.c_str()), &PQfinish) {}

bool AdminConnection::ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
std::string AdminConnection::error() const { return PQerrorMessage(conn_.get()); }

std::optional<std::string> AdminConnection::query(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_.get());
    return std::nullopt;
  }
  if (status != PGRES_TUPLES_OK || PQntuples(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) return std::nullopt;
  return std::string(PQgetvalue(res.get(), 0, 0));
}

long long AdminConnection::count(const std::string& sql) {
  const auto v = query(sql);
  return v ? std::stoll(*v) : -1;
}

std::string with_dbname(const std::string& url, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "unparsable";
    PQfreemem(err);
    ADD_FAILURE() << "bad URL " << url << ": " << msg;
    return url;
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname" || !o->val || !*o->val) continue;
    out += std::string(o->keyword) + "='" + o->val + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + dbname + "'";
}

ScratchDatabase fresh_database(const std::string& url, const std::string& prefix) {
  const std::string name = test::unique_name(prefix.c_str());
  AdminConnection admin(url);
  EXPECT_TRUE(admin.ok()) << admin.error();
  admin.query("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin.query("CREATE DATABASE " + name);
  return {name, with_dbname(url, name)};
}

namespace {
std::string backend_count_sql(const std::string& dbname) {
  return "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dbname +
         "' AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
}
}  // namespace

long long settle_backend_count(const std::string& url, const std::string& dbname, long long expected) {
  AdminConnection admin(with_dbname(url, "postgres"));
  EXPECT_TRUE(admin.ok()) << admin.error();
  const std::string sql = backend_count_sql(dbname);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  long long n = admin.count(sql);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = admin.count(sql);
  }
  return n;
}

std::string refused_url() { return "postgresql://postgres@127.0.0.1:1/tovik?connect_timeout=2"; }

}  // namespace tovik::test
