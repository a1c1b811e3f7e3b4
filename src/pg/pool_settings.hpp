#pragma once

#include <cstdint>
#include <string>

#include "util/duration.hpp"

namespace tovik::pg {

// How one PostgreSQL pool is opened; configuration resolution fills it, the pool reads it.
struct PoolSettings {
  // Handed to libpq's parser unchanged.
  std::string url;
  // The pool's acquire time-out, also the deadline of the first connection.
  Duration acquire_timeout;
  // Session settings sent as startup options; zero means not sent.
  Duration statement_timeout;
  Duration lock_timeout;
  Duration idle_in_transaction_session_timeout;
  // The most connections open at once.
  std::uint32_t max_connections = 0;

  friend bool operator==(const PoolSettings&, const PoolSettings&) = default;
};

}  // namespace tovik::pg

// The client's names as the layers above spell them.
namespace tovik {
using pg::PoolSettings;
}  // namespace tovik
