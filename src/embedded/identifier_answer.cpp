/*
 * Asks a PostgreSQL server for its system identifier over a connected socket, speaking the simple
 * query protocol directly. ask_identifier sends the message from identifier_query, then feeds what
 * it receives to IdentifierAnswer::take, which cuts the stream into messages for take_message.
 * Reading goes on while the state is kReading; kIdentifier and kUnknown are final, and later bytes
 * are ignored. One deadline, applied by wait_for, covers both sending and receiving.
 */
#include "embedded/identifier_answer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace tovik::embedded::detail {
namespace {

constexpr std::string_view kQuery = "SELECT system_identifier::text FROM pg_control_system()";
// A signed 64-bit number in decimal.
constexpr std::size_t kMaxIdentifierBytes = 20;

// Reads a big-endian number, with memcpy because the offset may be unaligned. The caller must have
// checked that four bytes are there.
std::uint32_t uint32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return ntohl(v);
}

std::uint16_t uint16_at(std::string_view bytes, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return ntohs(v);
}

bool is_identifier(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.size() <= kMaxIdentifierBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

void IdentifierAnswer::take(std::string_view bytes) {
  while (state_ == State::kReading && !bytes.empty()) {
    // Only what completes the pending message is added, so that the pending bytes stay within one message.
    std::size_t want = 5;
    // The length field counts itself but not the type byte, so a length of 5 means a message of 6
    // bytes.
    if (pending_.size() >= 5) want = 1 + uint32_at(pending_, 1);
    const std::size_t add = std::min(bytes.size(), want - pending_.size());
    pending_.append(bytes.substr(0, add));
    bytes.remove_prefix(add);
    if (pending_.size() == 5) {
      const std::uint32_t length = uint32_at(pending_, 1);
      // Checked once the header is complete and before any body is stored: a length below 4 could
      // not cover the field itself, and the upper limit bounds pending_.
      if (length < 4 || length > kMaxAnswerMessageBytes) {
        give_up("the answer held a message of " + std::to_string(length) + " bytes, which no server sends for it");
        return;
      }
    }
    if (pending_.size() >= 5 && pending_.size() == 1 + uint32_at(pending_, 1)) {
      const std::string message = std::exchange(pending_, std::string());
      take_message(message[0], std::string_view(message).substr(5));
    }
  }
}

void IdentifierAnswer::take_message(char type, std::string_view body) {
  switch (type) {
    case 'T':  // RowDescription
      if (body.size() < 2 || uint16_at(body, 0) != 1) give_up("the answer's rows do not hold one column");
      return;
    case 'D': {  // DataRow
      if (++rows_ > 1) return give_up("the answer held more than one row");
      if (body.size() < 6 || uint16_at(body, 0) != 1) return give_up("the answer's row does not hold one column");
      // The body is a 2-byte column count, a 4-byte value length and the value, so a 19-digit
      // identifier takes 25 bytes. SQL NULL has length -1, read here as 4294967295, which does not
      // match the size and is refused.
      const std::uint32_t length = uint32_at(body, 2);
      const std::string_view value = body.substr(6);
      if (length != value.size() || !is_identifier(value)) return give_up("the answer's row holds no identifier");
      identifier_ = std::string(value);
      return;
    }
    case 'Z':  // ReadyForQuery: the answer is complete
      // The identifier is accepted only here, since an error may still follow the row.
      if (rows_ == 1) {
        state_ = State::kIdentifier;
      } else {
        give_up("the answer held no row");
      }
      return;
    case 'E': {  // ErrorResponse
      const std::string text = error_text(body);
      return give_up("the query was refused" + (text.empty() ? std::string() : ": " + text));
    }
    case 'C':  // CommandComplete
    case 'N':  // NoticeResponse
    case 'S':  // ParameterStatus
    case 'A':  // NotificationResponse
      return;
    default:
      return give_up(std::string("the answer held a message of type '") + type + "', which no server sends for it");
  }
}

void IdentifierAnswer::give_up(std::string reason) {
  state_ = State::kUnknown;
  reason_ = std::move(reason);
  pending_.clear();
}

std::string identifier_query() {
  // The length covers itself, the text and the closing NUL: 4 + 55 + 1 = 60, in a message of 61
  // bytes with its type.
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(4 + kQuery.size() + 1));
  std::string message = "Q";
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(kQuery);
  message.push_back('\0');
  return message;
}

// Tries the socket first and looks at the deadline only when send or recv cannot proceed, so the
// socket must be non-blocking for the deadline to hold.
Result<std::string> ask_identifier(int socket, std::chrono::steady_clock::time_point deadline) {
  auto no_answer = [] { return fail(Error::config("no answer to the query within the time left")); };
  const std::string query = identifier_query();
  for (std::size_t sent = 0; sent < query.size();) {
    const ssize_t n = ::send(socket, query.data() + sent, query.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Error::config("could not send the query: " + os_text(errno)));
    }
    const int ready = wait_for(socket, POLLOUT, deadline);
    if (ready == 0) return no_answer();
    if (ready < 0) return fail(Error::config("could not wait for the server: " + os_text(errno)));
  }

  IdentifierAnswer answer;
  char buf[4096];
  while (answer.state() == IdentifierAnswer::State::kReading) {
    const ssize_t n = ::recv(socket, buf, sizeof buf, 0);
    if (n > 0) {
      answer.take(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return fail(Error::config("the connection was closed before the answer was complete"));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Error::config("could not read the answer: " + os_text(errno)));
    }
    const int ready = wait_for(socket, POLLIN, deadline);
    if (ready == 0) return no_answer();
    if (ready < 0) return fail(Error::config("could not wait for the server: " + os_text(errno)));
  }
  if (answer.state() == IdentifierAnswer::State::kUnknown) return fail(Error::config(answer.reason()));
  return answer.identifier();
}

// Each field is a type byte and a NUL-terminated text, and a lone NUL ends the list. The first M
// field is returned, cut to 512 bytes; a body without one, or with an unterminated field before
// it, gives an empty string.
std::string error_text(std::string_view body) {
  while (!body.empty() && body.front() != '\0') {
    const char field = body.front();
    body.remove_prefix(1);
    const auto end = body.find('\0');
    if (end == std::string_view::npos) break;
    if (field == 'M') return std::string(body.substr(0, std::min<std::size_t>(end, 512)));
    body.remove_prefix(end + 1);
  }
  return {};
}

// Returns 1 when poll reports anything, hang-ups included, so that the next send or recv tells
// what happened; 0 once the deadline has passed; -1 with errno set.
int wait_for(int socket, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{socket, events, 0};
    // The cap keeps the value within int. A slice that ends idle goes round again, so 150 seconds
    // are waited as 60, 60 and 30.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready < 0 ? -1 : 1;
  }
}

}  // namespace tovik::embedded::detail
