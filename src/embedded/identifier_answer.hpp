#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

// The question that tells a server of a data directory from any other, asked over a connection that
// the start logged in (log_in): the server's system identifier, with one simple query. Whatever answers may be no
// server at all, so the answer is read here, message by message, in bounded memory: libpq keeps the
// whole of a result, and the whole of any one row however long, so a program that answers with rows
// without end, or one row of gigabytes, would take all the memory there is.
namespace tovik::embedded::detail {

// The longest message of an answer that is read: a server's row, row description and error messages
// for this query are a few hundred bytes.
inline constexpr std::size_t kMaxAnswerMessageBytes = 8192;

// An answer to the query, taken as its bytes come; pure.
class IdentifierAnswer {
 public:
  enum class State {
    kReading,     // more is to come
    kIdentifier,  // one row of one short number, and the server is ready again: identifier()
    kUnknown,     // anything else: reason() says what
  };

  // Takes the next bytes the server sent; ignored once the state is no longer kReading. Holds at most
  // one message, of at most kMaxAnswerMessageBytes, at a time.
  void take(std::string_view bytes);

  State state() const noexcept { return state_; }
  // The identifier as the server wrote it (a signed decimal number), for kIdentifier.
  const std::string& identifier() const noexcept { return identifier_; }
  // Why the answer tells nothing, for kUnknown.
  const std::string& reason() const noexcept { return reason_; }

 private:
  // Takes one whole message, of type `type` with the body `body`.
  void take_message(char type, std::string_view body);
  void give_up(std::string reason);

  State state_ = State::kReading;
  std::string pending_;  // what is not a whole message yet
  std::size_t rows_ = 0;
  std::string identifier_;
  std::string reason_;
};

// The message field ('M') of an ErrorResponse body, at most 512 bytes of it; "" when it has none.
std::string error_text(std::string_view body);

// Waits for `events` (poll's) on `socket` until `deadline`; 1 when ready, 0 when the time is up, -1
// with errno.
int wait_for(int socket, short events, std::chrono::steady_clock::time_point deadline);

// The simple-query message that asks for the system identifier.
std::string identifier_query();

// Sends identifier_query() on `socket` (a connection logged in and idle, non-blocking) and reads its
// answer until it is complete or `deadline` has passed. Returns the identifier as the server wrote it.
// Errors: kind Config, why the answer tells nothing ("the answer held more than one row", the server's
// error message, "no answer within the time left", ...). Blocking.
[[nodiscard]] Result<std::string> ask_identifier(int socket, std::chrono::steady_clock::time_point deadline);

}  // namespace tovik::embedded::detail
