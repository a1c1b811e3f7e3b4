#include "pubsub/pg_listener.hpp"

#include <chrono>

// g++ 12 reports asio's coroutine-frame operator delete as mismatched with its operator new in some
// coroutines (a known false positive of its inliner); the two are the frame's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik::pubsub {
namespace {

// The channel as a double-quoted identifier; channel names never hold a quote, but the rule costs
// nothing.
std::string quoted(const std::string& channel) {
  std::string out = "\"";
  for (char c : channel) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

asio::awaitable<DbResult<std::unique_ptr<ListenerConnection>>> PgListener::open(std::string url,
                                                                               Duration connect_timeout) {
  auto options = pg::parse_connection_string(url);
  if (!options) co_return db_fail(std::move(options).error());
  const auto deadline = saturating_add(pg::Connection::Clock::now(), connect_timeout);
  auto conn = co_await pg::Connection::connect(std::move(*options), deadline);
  if (!conn) co_return db_fail(std::move(conn).error().without_password_of(url));
  co_return std::unique_ptr<ListenerConnection>(std::make_unique<PgListener>(std::move(*conn)));
}

asio::awaitable<DbStatus> PgListener::listen(std::string channel) {
  std::string sql = "LISTEN " + quoted(channel);
  auto run = conn_->execute_script(std::move(sql));
  co_return co_await std::move(run);
}

asio::awaitable<DbStatus> PgListener::unlisten(std::string channel) {
  // A lost connection listens on nothing any more: there is nothing to undo, and nothing to restore.
  if (conn_->broken()) co_return db_fail(DbFailure::io(IoErrorKind::UnexpectedEof, "connection is closed"));
  std::string sql = "UNLISTEN " + quoted(channel);
  auto run = conn_->execute_script(std::move(sql));
  co_return co_await std::move(run);
}

std::optional<Notification> PgListener::take_notification() {
  if (received_.empty() && !lost_) {
    auto read = conn_->take_notifications();
    if (!read) {
      lost_ = std::move(read).error();
    } else {
      for (auto& n : *read) received_.push_back(Notification{std::move(n.channel), std::move(n.payload)});
    }
  }
  if (received_.empty()) return std::nullopt;
  Notification n = std::move(received_.front());
  received_.pop_front();
  return n;
}

asio::awaitable<DbStatus> PgListener::await_input() {
  if (lost_) co_return db_fail(*lost_);
  co_return co_await conn_->wait_readable();
}

}  // namespace tovik::pubsub
