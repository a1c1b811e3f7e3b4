#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "error.hpp"
#include "rt/start_failure.hpp"

namespace tovik::pg {

// The operating system's error kinds that a database I/O failure is told by.
enum class IoErrorKind : std::uint8_t {
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  TimedOut,
  HostUnreachable,
  NetworkUnreachable,
  BrokenPipe,
  UnexpectedEof,
  PermissionDenied,
  Other,
};

// Short lower-case description, e.g. "connection refused", "unexpected end of file".
std::string_view io_error_kind_text(IoErrorKind kind) noexcept;
// The kind of an errno value (ECONNREFUSED -> ConnectionRefused, ...; unknown values -> Other).
IoErrorKind io_error_kind_from_errno(int err) noexcept;

// What went wrong in the database client: a plain value, safe to move across threads.
class DbFailure {
 public:
  enum class Kind : std::uint8_t {
    // The server answered with an error: sqlstate (may be empty) and its primary message.
    Server,
    // The connection failed at the operating-system level (refused, reset, closed by the peer, ...).
    Io,
    // No connection became free within the pool's acquire time-out.
    PoolTimedOut,
    // The pool no longer hands out connections.
    PoolClosed,
    // A background task of the pool failed.
    WorkerCrashed,
    // The machine refused what the client needed (a thread for a name lookup, a descriptor for the
    // socket, memory): `message()` is the refusal's own text, which names the resource.
    Refused,
    // Memory for the statement or its result could not be had, in the client library or here (an
    // address-space or memory limit): the machine ran out, the statement may go through later.
    OutOfMemory,
    // Everything else: a bad connection string, a protocol error, a missing required row, a value that
    // cannot be encoded (text holding U+0000) or decoded (unexpected column type or NULL), a cancelled
    // operation. `message()` says which.
    Other,
  };

  // How far a server error reaches: an ERROR ends the statement (and spoils a transaction block), a
  // FATAL (or PANIC) ends the session as well.
  enum class Severity : std::uint8_t { Error, Fatal };

  static DbFailure server(std::string sqlstate, std::string message, std::string constraint = {},
                          Severity severity = Severity::Error) {
    DbFailure f(Kind::Server, std::move(message));
    f.sqlstate_ = std::move(sqlstate);
    f.constraint_ = std::move(constraint);
    f.severity_ = severity;
    return f;
  }
  // `detail` is kept for diagnostics only; the display text comes from the kind.
  static DbFailure io(IoErrorKind io_kind, std::string detail = {}) {
    DbFailure f(Kind::Io, std::move(detail));
    f.io_kind_ = io_kind;
    return f;
  }
  static DbFailure pool_timed_out() { return DbFailure(Kind::PoolTimedOut, {}); }
  static DbFailure pool_closed() { return DbFailure(Kind::PoolClosed, {}); }
  static DbFailure worker_crashed(std::string message = {}) { return DbFailure(Kind::WorkerCrashed, std::move(message)); }
  static DbFailure other(std::string message) { return DbFailure(Kind::Other, std::move(message)); }
  static DbFailure refused(const rt::StartFailure& refusal) {
    DbFailure f(Kind::Refused, refusal.message());
    f.refusal_ = refusal;
    return f;
  }
  static DbFailure out_of_memory(std::string message) { return DbFailure(Kind::OutOfMemory, std::move(message)); }
  // A failure libpq reports in its own words, without an SQLSTATE: OutOfMemory when it says it could
  // not allocate (its only way of saying so), Other otherwise.
  static DbFailure of_client(std::string message);
  // The connection was lost (libpq's status went bad) with libpq's `message`: Io of `io_kind`, or
  // OutOfMemory when libpq dropped the connection because it could not allocate (a result too large
  // for what memory is left).
  static DbFailure lost(IoErrorKind io_kind, std::string message);

  Kind kind() const noexcept { return kind_; }
  // Server: the SQLSTATE code as sent ("23505"), empty when the server sent none. Empty otherwise.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // Server: the constraint named by the error, if any (unique and foreign-key violations).
  const std::string& constraint() const noexcept { return constraint_; }
  // Server: the primary message. Io: the detail. Refused: the refusal's text. Other: the description.
  const std::string& message() const noexcept { return message_; }
  // Io only; Other for the remaining kinds.
  IoErrorKind io_kind() const noexcept { return io_kind_; }
  // Refused only: what the machine refused, and why.
  const std::optional<rt::StartFailure>& refusal() const noexcept { return refusal_; }

  bool is_server(std::string_view sqlstate) const noexcept { return kind_ == Kind::Server && sqlstate_ == sqlstate; }
  // Server: the error's severity (Error when it said none).
  Severity severity() const noexcept { return severity_; }
  // The server ending the session (a FATAL 57P01 admin_shutdown, 57P02 crash_shutdown or 57P03
  // cannot_connect_now): a transaction the session had open when this came is not committed. The same
  // codes as an ERROR (a function raising admin_shutdown, a foreign server's session that ended) end
  // only the statement: the session goes on.
  bool ends_session() const noexcept {
    return severity_ == Severity::Fatal && (is_server("57P01") || is_server("57P02") || is_server("57P03"));
  }
  // A full description for diagnostics (the source of a Backend error): kind, SQLSTATE, message.
  std::string describe() const;
  // The same failure with every echo of a password of `conninfo` in its message masked: a failure of
  // opening a connection can quote parts of the connection string.
  DbFailure without_password_of(std::string_view conninfo) &&;

 private:
  DbFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string sqlstate_;
  std::string constraint_;
  IoErrorKind io_kind_ = IoErrorKind::Other;
  Severity severity_ = Severity::Error;
  std::optional<rt::StartFailure> refusal_;
};

// Writes describe().
std::ostream& operator<<(std::ostream& os, const DbFailure& f);

template <class T>
using DbResult = tl::expected<T, DbFailure>;
using DbStatus = tl::expected<void, DbFailure>;

inline tl::unexpected<DbFailure> db_fail(DbFailure f) { return tl::unexpected<DbFailure>(std::move(f)); }

// The one translation of a database client failure into an Error: Unavailable "database temporarily
// unavailable" (retryable) for I/O failures, pool time-outs, a closed pool, a crashed pool worker and
// server errors of SQLSTATE class 08, 57014 and 57P03; Unavailable with the refusal's own text for a
// resource the machine refused (rt::refusal_error: "could not start a thread: ..."); rt::out_of_memory_error()
// (Unavailable) for memory that could not be had; Backend "database error" (not retryable, the failure's
// description as source) for everything else. Pure; callable from any thread.
Error map_db_error(DbFailure failure);

// The short failure text used inside start-up messages: the server's primary message, "io error: {}"
// with the I/O kind's description, "connection pool timed out", "connection pool closed", the
// refusal's text, or the client's own description. Pure.
std::string db_error_text(const DbFailure& failure);

// A DbResult with its failure passed through map_db_error: for providers that need no other kind.
template <class T>
Result<T> map_db_result(DbResult<T> r) {
  if (!r) return fail(map_db_error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {}; else return std::move(*r);
}

}  // namespace tovik::pg

// The client's names as the layers above spell them.
namespace tovik {
using pg::IoErrorKind;
using pg::io_error_kind_text;
using pg::io_error_kind_from_errno;
using pg::DbFailure;
using pg::DbStatus;
using pg::db_fail;
using pg::map_db_error;
using pg::db_error_text;
using pg::map_db_result;
template <class T>
using DbResult = pg::DbResult<T>;
}  // namespace tovik
