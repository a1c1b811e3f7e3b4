#pragma once

#include <cstdint>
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
};

// "name" -> "\"name\"", with an embedded double quote doubled.
std::string quote_identifier(const std::string& name);

// Connects to the server's "postgres" database and creates database `name` unless it exists. Returns
// whether it created it. Blocking. Errors: kind Config with libpq's or the server's message.
[[nodiscard]] Result<bool> ensure_database(const ServerLogin& login, const std::string& name);

}  // namespace tovik::embedded::detail
