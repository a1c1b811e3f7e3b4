#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"

// The addresses of a host name that postmaster.pid records, looked up within a bound whatever the
// resolver does: getaddrinfo has no time-out of its own, and a resolver that does not answer holds it for
// the time-outs and attempts of resolv.conf (minutes with `options timeout:30 attempts:5`).
namespace tovik::embedded::detail {

struct SocketAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The TCP addresses of `host` at `port`, exactly those the system's resolver gives (the hosts file first),
// "localhost" included: no address is ever added. A numeric address is answered here, without asking
// anything. Any other name is looked up on a thread of its own, waited for at most
// `bound`: a lookup still running then is left to end by itself, and the name counts as not looked up.
// Errors: kind Config, "could not look up the address {host}: {resolver's reason}" or "the lookup of
// the address {host} did not end within {n} seconds". Blocking; thread-safe.
[[nodiscard]] Result<std::vector<SocketAddress>> look_up_within(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds bound);

// The address as numeric text ("127.0.0.1", "::1"); empty where it cannot be written.
std::string numeric_host(const SocketAddress& addr);

}  // namespace tovik::embedded::detail
