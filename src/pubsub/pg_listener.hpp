#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "pg/connection.hpp"
#include "pubsub/broker.hpp"

namespace tovik::pubsub {

// The listener connection on libpq: one connection of its own, opened from the connection string alone
// (no pool, none of the pools' session settings), never retired for age or idleness. Releasing it
// closes the connection, which ends every LISTEN of the session.
class PgListener final : public ListenerConnection {
 public:
  explicit PgListener(std::unique_ptr<pg::Connection> conn) : conn_(std::move(conn)) {}

  // Opens a connection from `url`, giving up after `connect_timeout`. Cancellable.
  static asio::awaitable<DbResult<std::unique_ptr<ListenerConnection>>> open(std::string url,
                                                                            Duration connect_timeout);

  asio::awaitable<DbStatus> listen(std::string channel) override;
  asio::awaitable<DbStatus> unlisten(std::string channel) override;
  std::optional<Notification> take_notification() override;
  asio::awaitable<DbStatus> await_input() override;

 private:
  std::unique_ptr<pg::Connection> conn_;
  // Read from the connection, not yet taken.
  std::deque<Notification> received_;
  // Why reading failed; the connection is lost then.
  std::optional<DbFailure> lost_;
};

}  // namespace tovik::pubsub
