#pragma once

#include <optional>
#include <vector>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <libpq-fe.h>

#include "pg/connection.hpp"
#include "pg/statement_cache.hpp"
#include "pg/statement_run.hpp"

namespace tovik::pg {

// What a batch came to: one outcome per statement, in order, and the first statement that the server
// did not run because it ended the session first. That one and every later one fail with the server's
// word; every earlier one has its own outcome. `unrun_from` is the count of statements when all ran.
struct BatchAnswers {
  std::vector<DbResult<detail::ResultPtr>> results;
  std::size_t unrun_from = 0;
};

// Refuses what libpq cannot carry: SQL text or a text parameter holding U+0000.
DbStatus check_statement(const std::string& sql, const Params* params);

// What a connection's refusal names: "could not start a connection to the database: Too many open files
// (...)".
inline constexpr const char* kConnectionResource = "a connection to the database";

// The failure of a system call on the connection's socket that failed with `error_number`: the
// machine's refusal (Refused) when descriptors or memory ran out, an I/O failure described by `detail`
// otherwise.
DbFailure socket_failure(int error_number, std::string detail);

// The state behind a Connection. Internal to src/pg.
class Connection::Impl {
 public:
  Impl(PGconn* conn, asio::any_io_executor ex) : conn_(conn), sock_(std::move(ex)) {}
  ~Impl() { close(); }

  PGconn* raw() const noexcept { return conn_; }
  asio::posix::stream_descriptor& socket() noexcept { return sock_; }

  // Wraps PQsocket() anew. libpq may close and reopen its socket (a new attempt during connect) and
  // the kernel may hand out the same number again, so the old registration is always dropped first.
  // Registering needs memory, and the context's event loop (made when it was built): a refusal of
  // either is the failure (Refused), never an exception.
  DbStatus rewrap_socket();
  // Registers the socket with `ctx` (when not registered there already), so that its events are taken
  // by the thread that runs the waiting code. Only while no wait is pending. Fails as rewrap_socket.
  DbStatus attach_socket(asio::execution_context& ctx);
  // Whether the socket is registered with `ctx` now.
  bool socket_on(const asio::execution_context& ctx) const noexcept;
  // Releases the descriptor without closing it: libpq owns the socket.
  void release_socket() noexcept;

  // Waits until the socket is ready. Fails with "operation cancelled" when the awaiting coroutine was
  // cancelled, or with an I/O failure; the caller closes the connection in both cases.
  asio::awaitable<DbStatus> wait(asio::posix::descriptor_base::wait_type what);

  // Runs one statement (params != nullptr: extended protocol, binary, prepared once per session and
  // reused) or a script (simple protocol) and returns the last result that carried rows or a command
  // status.
  asio::awaitable<DbResult<detail::ResultPtr>> exec(const std::string& sql, const Params* params);
  // Runs statements in one round trip, a sync point after each; see Connection::run_each.
  asio::awaitable<DbResult<BatchAnswers>> exec_each(const std::vector<Statement>& statements);

  // Pipeline mode on or off; only between statements. False when libpq refused.
  bool set_pipeline_mode(bool on) noexcept;
  // The statements prepared on this session.
  StatementCache& statements() noexcept { return statements_; }
  // Why the connection is broken, once it is.
  DbFailure broken_failure() const { return broken_failure_.value_or(DbFailure::other("connection is closed")); }

  // The failure behind a libpq call that returned an error, told apart by the connection's state:
  // a connection that went bad is an I/O failure of kind `saved_errno` (end of file when 0) and is
  // closed; otherwise libpq's own description.
  DbFailure client_failure(int saved_errno);
  // Closes the connection; a statement still running is cancelled on the server first.
  void close() noexcept;
  // Marks the connection unusable after `why`, closing it.
  DbFailure fail_and_close(DbFailure why);

  bool broken() const noexcept { return conn_ == nullptr; }
  bool reusable() const noexcept;
  bool in_transaction() const noexcept;
  // Reads whatever an idle connection received unasked (a server shutting it down, a notice) without
  // waiting; false when the connection turned out to be lost.
  bool still_alive() noexcept;
  // Reads what has arrived and takes the notifications among it; see Connection::take_notifications.
  DbResult<std::vector<Connection::Notification>> take_notifications();

  // constant after connect
  int pid_ = 0;
  int version_ = 0;
  // owned by the coroutine running the connection's current operation
  bool busy_ = false;
  bool pending_rollback_ = false;

 private:
  // A script on the simple protocol (pipeline mode off).
  asio::awaitable<DbResult<detail::ResultPtr>> exec_now(const std::string& sql);
  asio::awaitable<DbResult<detail::ResultPtr>> exec_prepared(const std::string& sql, const Params& params);
  // Sends what libpq holds, waiting for the socket as needed; closes the connection on failure.
  asio::awaitable<DbStatus> flush_all();
  void send_cancel() noexcept;
  // Registers `fd` with the context of `ex`, replacing the registration held.
  DbStatus register_socket(const asio::any_io_executor& ex, int fd);

  PGconn* conn_;
  asio::posix::stream_descriptor sock_;
  std::optional<DbFailure> broken_failure_;
  // owned by the connection's current user
  StatementCache statements_;
};


}  // namespace tovik::pg
