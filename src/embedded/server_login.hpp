#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "embedded/embedded_database.hpp"

// The login to what answers at a recorded address, made here rather than by libpq: whatever answers may
// be no server at all, and libpq keeps the whole of any message of the login (a notice or an error of
// gigabytes, say) before it looks at it. Here every message is read on its own, up to a few KiB, and one
// that is longer ends the login: no server sends such a message to log in.
namespace tovik::embedded::detail {

// The longest message of a login that is read: a server's notices, errors and authentication requests
// are a few hundred bytes.
inline constexpr std::size_t kMaxLoginMessageBytes = 8192;

// The most SCRAM iterations that a login computes: the servers this library starts use 4096, and each
// iteration costs time that no deadline can cut short.
inline constexpr std::uint32_t kMaxScramIterations = 100'000;

// Logs in on `socket` (a TCP connection, non-blocking, nothing sent on it yet) as `login.user` to the
// database "postgres", without encryption, with SCRAM-SHA-256 only: the one exchange whose messages tell
// nothing of the password to whoever answers, and the only one that a server this library initialised
// asks for. A request for the password in clear or as MD5 ends the login with nothing of it sent. At most
// one SASL exchange is made, and the login counts as accepted only after the server's final SCRAM message,
// whose signature proves that it knows the password, and then AuthenticationOk. Reads until the server is
// ready for a query or `deadline` has passed, one message at a time (at most kMaxLoginMessageBytes each),
// the deadline looked at before every message however fast they come; nothing that follows the server's
// ReadyForQuery is read. Errors: kind Config, why the login did not end ("the login was refused: {the
// server's message}", "the server asked for the password in clear, ...", "the server accepted the login
// without proving that it knows the password", "the login held a message of {n} bytes, which no server
// sends for it", "the login did not end within the time left", ...). Blocking.
[[nodiscard]] Status log_in(int socket, const ServerLogin& login, std::chrono::steady_clock::time_point deadline);

// The SCRAM-SHA-256 client's proof and the server signature it expects, for the messages exchanged so
// far; pure. `client_first_bare` is "n=,r={nonce}", `server_first` the server's first message,
// `client_final_bare` "c=biws,r={nonce}"; salt and iterations as the server gave them.
struct ScramProof {
  std::string proof;             // base64, for "p="
  std::string server_signature;  // base64, as "v=" must give it
};
ScramProof scram_proof(std::string_view password, std::string_view salt, std::uint32_t iterations,
                       std::string_view client_first_bare, std::string_view server_first,
                       std::string_view client_final_bare);

}  // namespace tovik::embedded::detail
