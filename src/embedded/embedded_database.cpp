/*
 * Looks up a database by name over one short-lived libpq connection and creates it when it is
 * absent. ensure_database logs in, then sends the lookup and, if needed, the creation, collecting
 * each answer through result_within before it sends the next. Connection and results sit in owning
 * pointers, so an early return on an error also closes the connection and frees what was received.
 */
#include "embedded/embedded_database.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tovik::embedded::detail {
namespace {

// How long the check for the server's own database waits for the server it has just started.
constexpr auto kDatabaseConnectTimeout = std::chrono::seconds(30);
// How long each of its statements may take: as long as any server command of a start.
constexpr auto kDatabaseStatementTimeout = std::chrono::seconds(120);

}  // namespace

// The deadline is fixed once, so it covers all results of the statement together. After a timeout
// the statement is still in progress on `conn`, which then cannot take another one.
Result<PgResultPtr> result_within(PGconn* conn, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PgResultPtr last;
  for (;;) {
    while (PQisBusy(conn)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return fail(Error::config("no answer within " + std::to_string(timeout.count()) + " seconds"));
      }
      pollfd p{PQsocket(conn), POLLIN, 0};
      // The cap keeps the cast to int in range and only splits a long wait: with 120 seconds left,
      // poll returns after at most 60, and the loop computes the remainder again.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      // An interrupted poll falls through to the loop, which checks the deadline again.
      if (ready < 0 && errno != EINTR) {
        return fail(Error::config("could not wait for the server: " +
                                  std::error_code(errno, std::generic_category()).message()));
      }
      // PQisBusy does not read the socket itself; without this call it would stay true.
      if (ready > 0 && !PQconsumeInput(conn)) return fail(Error::config(last_message(conn)));
    }
    // Reading on until null is what frees the connection for the next statement; each newer result
    // replaces the one before.
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) break;
    last.reset(next);
  }
  if (!last) return fail(Error::config(last_message(conn)));
  return last;
}

std::string last_message(PGconn* conn) {
  const char* text = PQerrorMessage(conn);
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<PgConnPtr> connect_postgres_db(const ServerLogin& login, std::chrono::seconds timeout) {
  const std::string port = std::to_string(login.port);
  const std::string connect_timeout = std::to_string(timeout.count());
  // libpq stops at the first null key, so without a required peer the list ends there and its
  // value is ignored. That optional key must therefore stay last.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout",
                        "fallback_application_name", login.require_peer.empty() ? nullptr : "requirepeer", nullptr};
  const char* values[] = {login.host.c_str(), port.c_str(), "postgres", login.user.c_str(), login.password.c_str(),
                          "disable", connect_timeout.c_str(), "tovik", login.require_peer.c_str(), nullptr};
  PgConnPtr conn(PQconnectdbParams(keys, values, 0));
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
  if (!PQsendQueryParams(conn.get(), "SELECT COUNT(*) FROM pg_database WHERE datname = $1", 1, types, params, nullptr,
                         nullptr, 0)) {
    return fail(Error::config(last_message(conn.get())));
  }
  TOVIK_ASSIGN_OR_RETURN(PgResultPtr count, result_within(conn.get(), kDatabaseStatementTimeout));
  if (PQresultStatus(count.get()) != PGRES_TUPLES_OK || PQntuples(count.get()) != 1) {
    return fail(Error::config(last_message(conn.get())));
  }
  if (std::string(PQgetvalue(count.get(), 0, 0)) == "1") return false;

  // CREATE DATABASE takes no parameters, so the name goes into the text. Quoting also keeps its
  // case, so that it matches the `datname` looked up above.
  if (!PQsendQuery(conn.get(), ("CREATE DATABASE " + quote_identifier(name)).c_str())) {
    return fail(Error::config(last_message(conn.get())));
  }
  TOVIK_ASSIGN_OR_RETURN(PgResultPtr created, result_within(conn.get(), kDatabaseStatementTimeout));
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    return fail(Error::config(last_message(conn.get())));
  }
  return true;
}

}  // namespace tovik::embedded::detail
