#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "embedded/name_lookup.hpp"

// Whether the embedded server holds every address that its connection string's host name resolves to.
// PostgreSQL only warns when it cannot bind one of the addresses of listen_addresses, and serves the
// others: whoever holds the one it could not bind (another local user listening there first) would then
// be asked by every client of that URL that tries it.
namespace tovik::embedded::detail {

// Whether `table` (the text of /proc/net/tcp or /proc/net/tcp6) holds a listening socket of user `uid`
// bound to exactly `address` at `port`; pure.
bool listens_in(std::string_view table, const SocketAddress& address, std::uint16_t port, uid_t uid);

// The addresses of `addresses` that this machine has. A hosts file may list one that it does not (::1
// for localhost where IPv6 is off): nothing can listen there, the server included, which PostgreSQL lets
// go on without it, and a client that tries it is refused at once. Binds each at port 0 to tell.
std::vector<SocketAddress> addresses_of_this_machine(const std::vector<SocketAddress>& addresses);

// Checks that each of `addresses` has a listening TCP socket of user `uid` at `port`, as this network
// namespace's tables say (/proc/self/net/tcp and tcp6). Errors: kind Config, naming the first address that
// no socket of the user holds ("the server could not listen at {address} port {port}: ..."), or that the
// tables could not be read.
[[nodiscard]] Status check_listening(const std::vector<SocketAddress>& addresses, std::uint16_t port, uid_t uid);

// A port free on every one of `addresses` a moment ago: one bound with port 0 on the first, then that
// port bound on each of the others; tried again with another port when one of them holds it.
// Errors: kind Config, "could not find a free port: {reason}".
[[nodiscard]] Result<std::uint16_t> pick_port_free_on(const std::vector<SocketAddress>& addresses);

}  // namespace tovik::embedded::detail
