#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "pg/db_failure.hpp"
#include "pg/rows.hpp"
#include "pg/value.hpp"

struct pg_conn;

namespace tovik::pg {

// Connection options as libpq keyword/value pairs, in order (later pairs win).
struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> pairs;

  // The value of `keyword`, if present (the last one wins).
  std::optional<std::string> get(std::string_view keyword) const;
  // Replaces every pair of `keyword` by one with `value`.
  void set(std::string keyword, std::string value);
};

// Parses a connection string (URL or key=value form) with libpq's own parser. Fails with
// DbFailure::Kind::Other carrying libpq's message; touches no network.
DbResult<ConnectOptions> parse_connection_string(const std::string& conninfo);

class Transaction;
namespace detail {
class SharedConnection;
class PoolState;
}

// One statement of a batch for Connection::run_each.
struct Statement {
  std::string sql;
  Params params;
};

// Other "operation cancelled": what an operation of this client returns when it was cancelled.
DbFailure cancelled_failure();

// One PostgreSQL connection: libpq in non-blocking mode, every wait an asynchronous wait on the
// runtime's io_context, so no thread ever blocks on the socket.
//
// A connection runs one operation at a time; it is not safe to use from two coroutines at once
// (take one per coroutine from the pool). Each statement is one round trip with binary parameters and
// binary results (the extended protocol); a statement is prepared on the session the first time its text
// runs with those parameter types, and the session keeps the 256 most recently used (one more round trip
// on first use, and when dropped ones are deallocated). Scripts use the simple protocol.
//
// Cancellation: an operation's wait honours the awaiting coroutine's cancellation slot. A cancelled
// operation returns DbFailure::Kind::Other "operation cancelled" (or the coroutine sees
// asio's operation_aborted exception when it did not turn throw_if_cancelled off); the statement in
// flight is cancelled on the server and the connection is closed: it is `broken()` from then on and
// never returns to a pool as idle. Any failure that leaves the session in an unknown state (I/O
// failure, protocol error) also closes it.
//
// Inside a coroutine, build the parameters as a named pg::Params and move it in, rather than writing a
// braced list inside the co_await expression: g++ 12 rejects some such temporaries and destroys
// others twice.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection: name lookup of a host without hostaddr runs on the blocking pool, the rest is
  // PQconnectStartParams / PQconnectPoll driven by socket waits. Failures: Server (authentication,
  // unknown database, too many clients, ...), Io (refused, unreachable, reset, ...), PoolTimedOut when
  // `deadline` passes first, Other (name lookup, TLS demanded, protocol). Cancellable. TLS is never
  // used: sslmode require/verify-ca/verify-full fails at once, other modes are turned into disable.
  static asio::awaitable<DbResult<std::unique_ptr<Connection>>> connect(ConnectOptions options,
                                                                        Clock::time_point deadline);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and returns all of its rows.
  asio::awaitable<DbResult<Rows>> query(std::string sql, Params params = {});
  // Runs one statement and returns the number of rows it affected.
  asio::awaitable<DbResult<std::uint64_t>> execute(std::string sql, Params params = {});
  // The first row; Other "query returned no rows" when there is none.
  asio::awaitable<DbResult<Row>> fetch_one(std::string sql, Params params = {});
  // The first row, or nullopt when there is none.
  asio::awaitable<DbResult<std::optional<Row>>> fetch_optional(std::string sql, Params params = {});
  // Runs a script of one or more statements without parameters (the simple protocol: with several
  // statements and no explicit BEGIN, the server runs them as one transaction). Results are dropped.
  asio::awaitable<DbStatus> execute_script(std::string sql);
  // Runs the statements in order in one round trip (a sync point after each), each as if it had been
  // sent alone: outside a transaction block each is a transaction of its own, committed before the
  // next one starts (so the next sees its changes, with a now() of its own); a failing one ends with
  // itself and the later ones still run. Inside a transaction block they run in the block, as one
  // after the other would. Each is prepared and kept as a statement sent alone is; one whose kept form
  // went stale is sent again only when it is the last (else it would run after those behind it), and
  // otherwise fails as it would inside a block. One result per statement, in order. The outer failure
  // is the connection's own (lost, cancelled, closed, running a statement, a text holding U+0000):
  // then what ran is unknown and the connection is closed, unless nothing was sent. When the server
  // ends the session outside a transaction block (DbFailure::ends_session), what ran is known from
  // where in the stream the end came: each statement before it has its own outcome, its answer or its
  // own error (one answered whose sync point the session ended at instead may or may not have
  // committed, and fails with Other "the server ended the session before the statement's commit was
  // confirmed"), each other (which did not run) that failure of the server's; the connection is closed.
  asio::awaitable<DbResult<std::vector<DbResult<Rows>>>> run_each(std::vector<Statement> statements);
  // BEGIN; the returned guard commits or rolls back (see Transaction). Fails when a transaction is
  // already open on this connection.
  asio::awaitable<DbResult<Transaction>> begin();

  // Closed, lost or left in an unknown state; no further operation will succeed.
  bool broken() const noexcept;
  // Open, no operation running, no transaction open or pending roll-back: fit to be reused as idle.
  bool reusable() const noexcept;
  // Inside a transaction block (including one that has failed).
  bool in_transaction() const noexcept;
  // The server process id of this session.
  int backend_pid() const noexcept;
  // The server's version number, e.g. 170002.
  int server_version() const noexcept;
  // Closes the connection now; it becomes broken().
  void close() noexcept;

  // For an idle connection about to be handed out again: reads, without waiting, whatever the server
  // sent unasked. False, and the connection closed, when it turned out lost or being ended by the
  // server (which is what unasked input on an idle session mostly means).
  bool still_alive() noexcept;

  // A notification of LISTEN/NOTIFY: the channel, its payload and the sending session's process id.
  struct Notification {
    std::string channel;
    std::string payload;
    int sender_pid = 0;
  };
  // For a connection that LISTENs and runs nothing else: waits until at least one notification has
  // arrived and returns every one received so far, in the order sent (other input, such as notices,
  // is read and passed over). Failures close the connection: Io when it is lost, Other "operation
  // cancelled" when the awaiting coroutine is cancelled, Other when it is closed or running a statement.
  asio::awaitable<DbResult<std::vector<Notification>>> wait_notifications();
  // The notifications already received, without waiting (possibly none); failures as above.
  DbResult<std::vector<Notification>> take_notifications();
  // For a connection that LISTENs: waits until the server has sent something, without reading it
  // (take_notifications does). Io, closing the connection, when it is lost; Other when it is closed or
  // running a statement. Cancelling the awaiting coroutine ends the wait with Other "operation
  // cancelled" and, unlike every other wait here, leaves the connection open and usable, so a caller
  // can wait for input and for something else at once.
  asio::awaitable<DbStatus> wait_readable();

  class Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  friend class Transaction;
  friend class detail::SharedConnection;
  friend class detail::PoolState;
  std::unique_ptr<Impl> impl_;
};

// A transaction on one connection, begun by Connection::begin. Commit or roll back explicitly; when the
// guard is dropped while the transaction is still open (an early return, an error, an exception), the
// connection rolls it back before its next statement, and a pool closes such a connection instead of
// reusing it. The guard must not outlive its connection. Movable, not copyable.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction();

  asio::awaitable<DbResult<Rows>> query(std::string sql, Params params = {});
  asio::awaitable<DbResult<std::uint64_t>> execute(std::string sql, Params params = {});
  asio::awaitable<DbResult<Row>> fetch_one(std::string sql, Params params = {});
  asio::awaitable<DbResult<std::optional<Row>>> fetch_optional(std::string sql, Params params = {});

  // COMMIT. The guard is finished whatever the outcome. A failed transaction's COMMIT is reported by
  // the server as a roll-back: that is returned as Other "transaction rolled back".
  asio::awaitable<DbStatus> commit();
  // ROLLBACK. The guard is finished whatever the outcome.
  asio::awaitable<DbStatus> rollback();

  // False once committed, rolled back or moved from.
  bool active() const noexcept { return conn_ != nullptr; }
  Connection& connection() const noexcept { return *conn_; }

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace tovik::pg
