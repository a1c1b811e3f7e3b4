#include "embedded/embedded_database.hpp"

#include <libpq-fe.h>

#include <memory>

namespace tovik::embedded::detail {
namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<bool> ensure_database(const ServerLogin& login, const std::string& name) {
  const std::string port = std::to_string(login.port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout",
                        "fallback_application_name", nullptr};
  const char* values[] = {login.host.c_str(), port.c_str(), "postgres", login.user.c_str(),
                          login.password.c_str(), "disable", "30", "tovik", nullptr};
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdbParams(keys, values, 0));
  if (!conn) return fail(Error::config("out of memory"));
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(Error::config(trimmed(PQerrorMessage(conn.get()))));

  const char* params[] = {name.c_str()};
  const Oid types[] = {25};  // text
  ResultPtr count(PQexecParams(conn.get(), "SELECT COUNT(*) FROM pg_database WHERE datname = $1", 1, types,
                               params, nullptr, nullptr, 0));
  if (PQresultStatus(count.get()) != PGRES_TUPLES_OK) {
    return fail(Error::config(trimmed(PQerrorMessage(conn.get()))));
  }
  if (std::string(PQgetvalue(count.get(), 0, 0)) == "1") return false;

  ResultPtr created(PQexec(conn.get(), ("CREATE DATABASE " + quote_identifier(name)).c_str()));
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    return fail(Error::config(trimmed(PQerrorMessage(conn.get()))));
  }
  return true;
}

}  // namespace tovik::embedded::detail
