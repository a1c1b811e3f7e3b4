#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tovik {

// The numbers are fixed: the Python layer picks the exception class by them.
enum class ErrorKind : std::uint8_t {
  // The configuration or start-up is wrong. Retrying the same start-up fails the same way.
  Config = 0,
  // A backend could not be reached or answered in time. Always retryable.
  Unavailable = 1,
  // The addressed item does not exist. Carries no message.
  NotFound = 2,
  // The item exists but is not in the state the operation needs (a lease lost, a token stale).
  Precondition = 3,
  // A size or count is over its limit.
  Limit = 4,
  // An argument is malformed or out of range; nothing was touched.
  Invalid = 5,
  // The backend failed. Retryable only when its maker said so; its source is for diagnostics only.
  Backend = 6,
};

// The one error type of every fallible operation: a kind and a message (none for NotFound); a Backend
// error also carries an optional source text and a retryable flag. A plain value, safe to move across
// threads.
class Error {
 public:
  // An error of a kind its caller chose (a rule that serves several callers); the named makers below
  // read better wherever the kind is fixed.
  static Error of_kind(ErrorKind kind, std::string message) { return Error(kind, std::move(message)); }
  static Error config(std::string message) { return Error(ErrorKind::Config, std::move(message)); }
  static Error unavailable(std::string message) { return Error(ErrorKind::Unavailable, std::move(message)); }
  static Error not_found() { return Error(ErrorKind::NotFound, {}); }
  static Error precondition(std::string message) { return Error(ErrorKind::Precondition, std::move(message)); }
  static Error limit(std::string message) { return Error(ErrorKind::Limit, std::move(message)); }
  static Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }
  static Error backend(std::string message) { return Error(ErrorKind::Backend, std::move(message)); }
  static Error backend(std::string message, std::optional<std::string> source, bool retryable) {
    Error e(ErrorKind::Backend, std::move(message));
    e.source_ = std::move(source);
    e.retryable_ = retryable;
    return e;
  }
  // An Unavailable error keeping the lower layer's failure for diagnostics.
  static Error unavailable(std::string message, std::optional<std::string> source) {
    Error e(ErrorKind::Unavailable, std::move(message));
    e.source_ = std::move(source);
    return e;
  }

  ErrorKind kind() const noexcept { return kind_; }
  // Empty for NotFound.
  const std::string& message() const noexcept { return message_; }
  // The lower layer's failure; never part of the display text.
  const std::optional<std::string>& source() const noexcept { return source_; }
  bool retryable() const noexcept;

  // The kind's display text with the message in place of "{}", e.g. "invalid input: bad key".
  std::string to_string() const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.retryable() == b.retryable();
  }

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind_;
  std::string message_;
  std::optional<std::string> source_;
  bool retryable_ = false;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// "config", "unavailable", "not_found", "precondition", "limit", "invalid" or "backend".
std::string_view outcome_label(ErrorKind kind) noexcept;
inline std::string_view outcome_label(const Error& e) noexcept { return outcome_label(e.kind()); }

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace tovik

#define TOVIK_DETAIL_CONCAT_INNER(a, b) a##b
#define TOVIK_DETAIL_CONCAT(a, b) TOVIK_DETAIL_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function. A temporary's error is
// moved; a named result (a member, a cached outcome) is copied and stays as it was.
#define TOVIK_TRY(expr)                                                                            \
  do {                                                                                             \
    auto&& tovik_try_result_ = (expr);                                                             \
    if (!tovik_try_result_)                                                                        \
      return ::tovik::fail(std::forward<decltype(tovik_try_result_)>(tovik_try_result_).error());  \
  } while (false)

// Binds the value of a Result to `lhs`, or returns its error from the enclosing function.
#define TOVIK_ASSIGN_OR_RETURN(lhs, expr) \
  TOVIK_DETAIL_ASSIGN_OR(TOVIK_DETAIL_CONCAT(tovik_assign_, __LINE__), lhs, expr, return)

// The coroutine flavours of the two macros above.
#define TOVIK_CO_TRY(expr)                                                                            \
  do {                                                                                                \
    auto&& tovik_try_result_ = (expr);                                                                \
    if (!tovik_try_result_)                                                                           \
      co_return ::tovik::fail(std::forward<decltype(tovik_try_result_)>(tovik_try_result_).error());  \
  } while (false)
#define TOVIK_CO_ASSIGN_OR_RETURN(lhs, expr) \
  TOVIK_DETAIL_ASSIGN_OR(TOVIK_DETAIL_CONCAT(tovik_assign_, __LINE__), lhs, expr, co_return)

#define TOVIK_DETAIL_ASSIGN_OR(tmp, lhs, expr, ret)                  \
  auto tmp = (expr);                                                 \
  if (!tmp) ret ::tovik::fail(std::move(tmp).error());               \
  lhs = std::move(tmp).value()
