#include "embedded/embedded_database.hpp"

#include <vector>

namespace tovik::embedded::detail {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// How long the check for the server's own database waits for the server it has just started.
constexpr auto kDatabaseConnectTimeout = std::chrono::seconds(30);

}  // namespace

std::string last_message(PGconn* conn) {
  const char* text = PQerrorMessage(conn);
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<PgConnPtr> connect_postgres_db(const ServerLogin& login, std::chrono::seconds timeout,
                                      const std::string& hostaddr) {
  const std::string port = std::to_string(login.port);
  const std::string connect_timeout = std::to_string(timeout.count());
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout",
                                   "fallback_application_name"};
  std::vector<const char*> values = {login.host.c_str(), port.c_str(), "postgres", login.user.c_str(),
                                     login.password.c_str(), "disable", connect_timeout.c_str(), "tovik"};
  if (!hostaddr.empty()) {
    keys.push_back("hostaddr");
    values.push_back(hostaddr.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PgConnPtr conn(PQconnectdbParams(keys.data(), values.data(), 0));
  if (!conn) return fail(Error::config("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(Error::config(last_message(conn.get())));
  return conn;
}

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<bool> ensure_database(const ServerLogin& login, const std::string& name) {
  TOVIK_ASSIGN_OR_RETURN(PgConnPtr conn, connect_postgres_db(login, kDatabaseConnectTimeout));

  const char* params[] = {name.c_str()};
  const Oid types[] = {25};  // text
  ResultPtr count(PQexecParams(conn.get(), "SELECT COUNT(*) FROM pg_database WHERE datname = $1", 1, types,
                               params, nullptr, nullptr, 0));
  if (PQresultStatus(count.get()) != PGRES_TUPLES_OK) {
    return fail(Error::config(last_message(conn.get())));
  }
  if (std::string(PQgetvalue(count.get(), 0, 0)) == "1") return false;

  ResultPtr created(PQexec(conn.get(), ("CREATE DATABASE " + quote_identifier(name)).c_str()));
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    return fail(Error::config(last_message(conn.get())));
  }
  return true;
}

}  // namespace tovik::embedded::detail
