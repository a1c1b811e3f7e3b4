#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"

// The embedded server's own check for its database, before any pool exists: one short blocking libpq
// connection, run on the pool for blocking work.
namespace tovik::embedded::detail {

struct ServerLogin {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  // When set (with `host` a socket directory): the user that the server process must run as, checked by
  // libpq through the socket before anything of the password is sent.
  std::string require_peer = {};
};

struct PgConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

struct PgResultCloser {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultCloser>;

// One blocking connection to the server's "postgres" database as `login.user`, without TLS, waiting at
// most `timeout` for the server. Errors: kind Config with libpq's or the server's message.
[[nodiscard]] Result<PgConnPtr> connect_postgres_db(const ServerLogin& login, std::chrono::seconds timeout);

// The last result of the statement just sent on `conn` (PQsendQuery, PQsendQueryParams), waiting at most
// `timeout` for it: something that accepts the login and then never answers (a stuck server, a pooler
// without a backend) must not hold a start for ever. Errors: kind Config, libpq's message, or "no answer
// within {n} seconds".
[[nodiscard]] Result<PgResultPtr> result_within(PGconn* conn, std::chrono::seconds timeout);

// libpq's last message on `conn`, without its line end.
std::string last_message(PGconn* conn);

// "name" -> "\"name\"", with an embedded double quote doubled.
std::string quote_identifier(const std::string& name);

// Connects to the server's "postgres" database and creates database `name` unless it exists. Returns
// whether it created it. Blocking, each statement for at most 120 seconds. Errors: kind Config with
// libpq's or the server's message.
[[nodiscard]] Result<bool> ensure_database(const ServerLogin& login, const std::string& name);

}  // namespace tovik::embedded::detail
