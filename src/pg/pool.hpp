#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "pg/connection.hpp"
#include "pg/db_failure.hpp"
#include "pg/pool_settings.hpp"

namespace tovik::pg {

namespace detail {
class PoolState;
}

// The lowest server_version_num connect_pool accepts (PostgreSQL 17.0).
inline constexpr std::int32_t kMinServerVersionNum = 170000;

// A connection taken from a DbPool. Dropping it gives the connection back to the pool when it is
// reusable() (open, idle, in no transaction); otherwise the connection is closed and its place freed
// for a new one. Movable, not copyable; may be dropped on any thread.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  pg::Connection& operator*() const noexcept { return *conn_; }
  pg::Connection* operator->() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

  // Closes the connection instead of returning it (for a session whose settings were changed).
  void discard() noexcept;

 private:
  friend class detail::PoolState;
  PooledConn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<pg::Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void give_back() noexcept;

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<pg::Connection> conn_;
};

// A shared handle to one pool of PostgreSQL connections. Copies share the pool, which with its
// connections lives until the last handle and the last PooledConn are gone. Every member is safe to
// call from any thread; a statement's awaitable is awaited while some handle to its pool lives.
class DbPool {
 public:
  struct Stats {
    std::uint32_t open = 0;     // connections open or being opened
    std::uint32_t idle = 0;     // of which idle in the pool
    std::uint32_t waiting = 0;  // acquires and statements waiting for a connection
    std::uint32_t shared = 0;   // of the open ones, those carrying the pipelined statements of callers
  };

  DbPool() = default;

  // Takes an idle connection, opens a new one while fewer than max_connections are open, or waits for
  // one up to the acquire time-out. Failures: PoolTimedOut after the time-out; the failure of opening a
  // new connection (Server, Io, ...); Other "operation cancelled" when the caller is cancelled (a
  // connection granted at that moment goes back to the pool).
  asio::awaitable<DbResult<PooledConn>> acquire() const;

  // One statement, prepared and reused as pg::Connection's are. Single statements of many callers share
  // connections: a statement takes an idle connection, else opens one while fewer than max_connections
  // are open, else joins the pipeline of the least loaded connection already running such statements
  // (up to 64 each; one homed on the caller's thread first) while that pipeline is moving, else waits
  // as acquire() does. A pipeline whose oldest statement has waited a few milliseconds for its answer
  // (on a lock, say) takes no statement until it has drained, so nobody queues behind a wait of
  // another's. Each statement has a sync point of its own, so a failing statement fails only its own
  // caller; a connection lost fails the statements it carried, except those the server never ran
  // because it ended the session first (DbFailure::ends_session): each of those is placed again, as a
  // new statement, and its caller gets the outcome of that try. A statement meeting the end of one
  // session after another (a fast shutdown ends them all) is placed at most once more than the pool
  // has connections, and then fails as the connection lost (Io), which it is for a statement the server
  // never ran. One whose answer arrived just before the server ended its session, before its sync
  // point confirmed its commit, fails with Other "the server ended the session before the statement's
  // commit was confirmed": it may or may not have committed. All placements of one call share one
  // acquire time-out, counted from the first.
  // A cancelled caller returns Other "operation cancelled" at once; its statement's result is dropped
  // when it arrives (a statement alone on its connection is cancelled on the server instead, and the
  // connection closed). A statement opening a transaction block (BEGIN, START TRANSACTION) runs on a
  // connection of its own, which is then closed. Failures as acquire() and pg::Connection's methods.
  asio::awaitable<DbResult<pg::Rows>> query(std::string sql, pg::Params params = {}) const;
  asio::awaitable<DbResult<std::uint64_t>> execute(std::string sql, pg::Params params = {}) const;
  asio::awaitable<DbResult<pg::Row>> fetch_one(std::string sql, pg::Params params = {}) const;
  asio::awaitable<DbResult<std::optional<pg::Row>>> fetch_optional(std::string sql, pg::Params params = {}) const;

  // The statements in one round trip on a connection of the pool's, as pg::Connection::run_each runs
  // them (each a transaction of its own). Those the server did not run because it ended the session
  // first (DbFailure::ends_session) run again, together, on another connection, as a single statement
  // would (see query): each then has the outcome of that try (the acquire's failure, when the pool
  // cannot give a connection), within the call's one acquire time-out. The outer failure is the first
  // acquire()'s or run_each's.
  asio::awaitable<DbResult<std::vector<DbResult<pg::Rows>>>> run_each(std::vector<pg::Statement> statements) const;

  const PoolSettings& settings() const noexcept;
  Stats stats() const;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend asio::awaitable<Result<DbPool>> connect_pool(PoolSettings settings);
  explicit DbPool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  // Runs one statement and turns its rows into what the caller asked for within the same coroutine
  // frame: a statement passes through no layer of its own on the way.
  template <class T>
  asio::awaitable<DbResult<T>> run(std::string sql, pg::Params params, DbResult<T> (*shape)(pg::Rows)) const;
  std::shared_ptr<detail::PoolState> state_;
};

// The connection options every connection of a pool carries: the URL's, application_name "tovik"
// (replacing the URL's) and the session time-outs appended to the URL's own `options` as
// "-c statement_timeout=MS -c lock_timeout=MS -c idle_in_transaction_session_timeout=MS" (zero ones
// left out). Fails with Config "invalid postgres connection string: {}".
Result<pg::ConnectOptions> pool_connect_options(const PoolSettings& settings);

// Opens a pool: builds the connection options, opens the first connection within acquire_timeout and
// keeps it idle, pings the server and checks that it is PostgreSQL 17 or later. Every failure is a
// Config error with the message of its step:
//   "invalid postgres connection string: {}"
//   "could not connect to postgres (check host/credentials in TOVIK_POSTGRES_URL): {}"
//   "postgres ping failed: {}"
//   "could not read postgres version: {}"
//   "Postgres server_version_num={} is too old; Tovik requires >= {} (PG 17)"
// A pool made before a failure is released with its connections.
asio::awaitable<Result<DbPool>> connect_pool(PoolSettings settings);

}  // namespace tovik::pg

// The client's names as the layers above spell them.
namespace tovik {
using pg::PooledConn;
using pg::DbPool;
using pg::pool_connect_options;
using pg::connect_pool;
using pg::kMinServerVersionNum;
}  // namespace tovik
