/*
 * Turns database client failures into the forms the rest of the program uses: error kinds from
 * errno values, text for diagnostics or start-up messages, and the general Error. Failures worded
 * by libpq are sorted first, by searching their text for signs of exhausted memory. The kind
 * chosen there later decides in map_db_error whether the caller sees a temporary condition or a
 * backend error. Nothing here keeps state between calls; each function works from its arguments or
 * the failure itself.
 */
#include "pg/db_failure.hpp"

#include <cerrno>

#include "rt/refusal_error.hpp"
#include "util/secret_mask.hpp"

namespace tovik::pg {

std::string_view io_error_kind_text(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::HostUnreachable: return "host unreachable";
    case IoErrorKind::NetworkUnreachable: return "network unreachable";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

// No errno value yields UnexpectedEof, because end of file is not an errno; code that detects a
// closed session passes that kind itself. Zero falls to Other.
IoErrorKind io_error_kind_from_errno(int err) noexcept {
  switch (err) {
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    default: return IoErrorKind::Other;
  }
}

std::string DbFailure::describe() const {
  switch (kind_) {
    // A code "23505" with message "duplicate key" reads "server error 23505: duplicate key"; the
    // placeholder keeps the shape when the code is empty.
    case Kind::Server: return "server error " + (sqlstate_.empty() ? std::string("(no SQLSTATE)") : sqlstate_) + ": " + message_;
    case Kind::Io: {
      std::string s = "io error: " + std::string(io_error_kind_text(io_kind_));
      if (!message_.empty()) s += " (" + message_ + ")";
      return s;
    }
    case Kind::PoolTimedOut: return "connection pool timed out";
    case Kind::PoolClosed: return "connection pool closed";
    case Kind::WorkerCrashed: return "connection pool worker crashed" + (message_.empty() ? std::string() : ": " + message_);
    case Kind::Refused:
    case Kind::OutOfMemory:
    case Kind::Other: return message_;
  }
  return message_;
}

namespace {
// libpq's texts for an allocation that failed: "out of memory", "out of memory for query result",
// "cannot allocate memory for input buffer" (and for the output buffer).
bool says_out_of_memory(const std::string& message) noexcept {
  // A substring search, so text that libpq puts before or after the phrase does not matter; the
  // match is case-sensitive.
  return message.find("out of memory") != std::string::npos ||
         message.find("cannot allocate memory") != std::string::npos;
}
}  // namespace

DbFailure DbFailure::of_client(std::string message) {
  // The kind is worked out before the message is moved from.
  const Kind kind = says_out_of_memory(message) ? Kind::OutOfMemory : Kind::Other;
  return DbFailure(kind, std::move(message));
}

DbFailure DbFailure::lost(IoErrorKind io_kind, std::string message) {
  // Checked first, so exhausted memory wins over the I/O kind passed in, which is then dropped.
  if (says_out_of_memory(message)) return DbFailure(Kind::OutOfMemory, std::move(message));
  return io(io_kind, std::move(message));
}

std::ostream& operator<<(std::ostream& os, const DbFailure& f) { return os << f.describe(); }

Error map_db_error(DbFailure failure) {
  bool unavailable = false;
  switch (failure.kind()) {
    case DbFailure::Kind::Io:
    case DbFailure::Kind::PoolTimedOut:
    case DbFailure::Kind::PoolClosed:
    case DbFailure::Kind::WorkerCrashed: unavailable = true; break;
    case DbFailure::Kind::Server: {
      const std::string& code = failure.sqlstate();
      // Class 08 matches by prefix, so "08006" counts as unavailable, while "57P01" matches none
      // of the three tests and becomes a backend error. Severity plays no part.
      unavailable = (code.size() >= 2 && code.compare(0, 2, "08") == 0) || code == "57014" || code == "57P03";
      break;
    }
    // The dereference relies on DbFailure::refused being the only factory that gives this kind,
    // and it always stores the refusal.
    case DbFailure::Kind::Refused:
      // The machine's refusal names what ran out; "temporarily unavailable" alone would hide it.
      return rt::refusal_error(*failure.refusal());
    case DbFailure::Kind::OutOfMemory: return rt::out_of_memory_error();
    case DbFailure::Kind::Other: break;
  }
  if (unavailable) return Error::unavailable("database temporarily unavailable");
  return Error::backend("database error", failure.describe(), false);
}

// Only the message is rewritten; kind, SQLSTATE and the other fields carry over. The object is
// moved from, hence the rvalue qualifier.
DbFailure DbFailure::without_password_of(std::string_view conninfo) && {
  message_ = mask_echoed_password(message_, conninfo);
  return std::move(*this);
}

// Shorter than describe(): a server error loses its SQLSTATE and an I/O failure its detail, so a
// reset reads just "io error: connection reset".
std::string db_error_text(const DbFailure& failure) {
  switch (failure.kind()) {
    case DbFailure::Kind::Server: return failure.message();
    case DbFailure::Kind::Io: return "io error: " + std::string(io_error_kind_text(failure.io_kind()));
    case DbFailure::Kind::PoolTimedOut: return "connection pool timed out";
    case DbFailure::Kind::PoolClosed: return "connection pool closed";
    case DbFailure::Kind::WorkerCrashed:
    case DbFailure::Kind::Refused:
    case DbFailure::Kind::OutOfMemory:
    case DbFailure::Kind::Other: return failure.describe();
  }
  return failure.describe();
}

}  // namespace tovik::pg
