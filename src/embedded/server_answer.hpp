#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "embedded/embedded_database.hpp"

// Whether a server of a data directory answers at an address: a check that holds across PID namespaces
// (a server's process number means nothing in another one) and across network namespaces that share the
// address. A server is told for one of this data directory by the system identifier that initdb wrote
// into its pg_control, which a server of any other cluster does not share. Blocking (a name lookup, TCP
// connects, logins): run it on the pool for blocking work.
namespace tovik::embedded::detail {

enum class AddressAnswer {
  kNothing,  // nothing listens there (every address refused the connection), or no address is known
  kThisDir,  // a server of this data directory answered
  kOther,    // a server of another cluster answered
  kUnknown,  // something may listen there and what it is could not be told (a time-out, a refused login,
             // no pg_control to compare with, no PostgreSQL)
};

struct AddressFinding {
  AddressAnswer answer = AddressAnswer::kUnknown;
  // For kUnknown: why it could not be told.
  std::string reason;
};

// The system identifier in data_dir/"global"/"pg_control" (its first 8 bytes, in this machine's order).
std::optional<std::uint64_t> system_identifier(const std::filesystem::path& data_dir);

// Asks login.host:login.port whether a server of `data_dir` answers there, logging in as login.user with
// login.password. An empty host or a port 0 is no address (kNothing); "*" (a server listening on every
// address) is asked at "localhost". Each step is bounded however many addresses the name has: the name
// lookup (look_up_within) and the connections to all its addresses by `step_timeout` each, the logins
// and queries at all of them by twice that together; whatever was not told by then is kUnknown. The
// login and the answer are read in bounded memory (log_in, ask_identifier).
AddressFinding ask_address(const ServerLogin& login, const std::filesystem::path& data_dir,
                           std::chrono::seconds step_timeout);

}  // namespace tovik::embedded::detail
