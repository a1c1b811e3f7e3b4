/*
 * Answers two questions about a server's listening addresses: whether it really listens there, and
 * which port is free on every one of them. The first is read from the kernel's TCP socket tables,
 * by building the text a matching row would hold and comparing fields. The second is tried out
 * with real bind calls, which also tell which addresses belong to this machine. A picked port is
 * released on return, so another program can take it before the server binds it; checking the
 * tables once the server is up shows whether that happened.
 */
#include "embedded/listening_check.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "embedded/regular_file.hpp"
#include "embedded/unique_fd.hpp"
#include "util/text.hpp"

namespace tovik::embedded::detail {
namespace {

// The kernel's TCP state of a listening socket, as the tables write it.
constexpr std::string_view kListenState = "0A";
// The tables of a busy machine: a few hundred bytes per socket.
constexpr std::size_t kMaxTableBytes = 64 * 1024 * 1024;
// Each failed try keeps its sockets open, so this also bounds the descriptors held at once.
constexpr int kPortTries = 20;

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The address as the tables write it: each 32-bit word of it in this machine's order, in hex.
std::string table_address(const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.address);
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (sa->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    size = 4;
  } else if (sa->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    size = 16;
  }
  std::string out;
  for (std::size_t i = 0; i < size; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    // Eight hex digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    out += text;
  }
  return out;
}

// Works on its own copy, so the caller's address keeps its port. Another family comes back
// unchanged.
SocketAddress with_port(SocketAddress address, std::uint16_t port) {
  auto* sa = reinterpret_cast<sockaddr*>(&address.address);
  if (sa->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  if (sa->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  return address;
}

std::uint16_t port_of(const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.address);
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// A socket bound to `address`, or the error number of the step that failed; an IPv6 one holds only
// IPv6, as the server's own do.
tl::expected<UniqueFd, int> bind_socket(const SocketAddress& address) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.address);
  UniqueFd sock(::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return tl::unexpected(errno);
  const int on = 1;
  // Has to come before bind. Without it a socket on :: could claim the IPv4 side of the port too,
  // and clash with the IPv4 socket held on the same port.
  if (sa->sa_family == AF_INET6) (void)::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // errno is copied into the result before the destructor of `sock` closes the descriptor, which
  // could change it.
  if (::bind(sock.get(), sa, address.length) != 0) return tl::unexpected(errno);
  return sock;
}

Result<UniqueFd> bound_to(const SocketAddress& address) {
  auto sock = bind_socket(address);
  if (!sock) return fail(Error::config("bind " + numeric_host(address) + ": " + os_text(sock.error())));
  return std::move(*sock);
}

}  // namespace

bool listens_in(std::string_view table, const SocketAddress& address, std::uint16_t port, uid_t uid) {
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  const std::string local = table_address(address) + ":" + port_hex;
  const std::string owner = std::to_string(uid);
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::vector<std::string_view> fields = split_unicode_whitespace(table.substr(0, end));
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
    if (fields.size() < 8) continue;
    if (fields[1] == local && fields[3] == kListenState && fields[7] == owner) return true;
  }
  return false;
}

std::vector<SocketAddress> addresses_of_this_machine(const std::vector<SocketAddress>& addresses) {
  std::vector<SocketAddress> kept;
  for (const SocketAddress& address : addresses) {
    auto sock = bind_socket(address);
    // Only these two errors say that the address cannot be used here. Others, such as a port
    // already in use, say nothing against the address, so it is kept.
    if (sock || (sock.error() != EADDRNOTAVAIL && sock.error() != EAFNOSUPPORT)) kept.push_back(address);
  }
  return kept;
}

// Every address must have its listener, and the first without one fails the check. Each table is
// read once at most, when an address first needs it; an empty list succeeds without reading any.
Status check_listening(const std::vector<SocketAddress>& addresses, std::uint16_t port, uid_t uid) {
  std::string tables[2];
  bool read[2] = {false, false};
  for (const SocketAddress& address : addresses) {
    const bool six = reinterpret_cast<const sockaddr*>(&address.address)->sa_family == AF_INET6;
    // Through this process's own entry: a /proc that shows processes only (subset=pid) has no /proc/net.
    const char* file = six ? "/proc/self/net/tcp6" : "/proc/self/net/tcp";
    std::string& table = tables[six ? 1 : 0];
    if (!read[six ? 1 : 0]) {
      auto fd = open_regular_file(file, O_RDONLY);
      if (!fd) {
        return fail(Error::config(std::string("could not read ") + file + " to check where the server listens: " +
                                  open_failure_text(fd.error())));
      }
      auto text = read_to_end_within(fd->get(), kMaxTableBytes);
      if (!text) {
        return fail(Error::config(std::string("could not read ") + file + " to check where the server listens"));
      }
      table = std::move(*text);
      read[six ? 1 : 0] = true;
    }
    if (!listens_in(table, address, port, uid)) {
      return fail(Error::config("the server could not listen at " + numeric_host(address) + " port " +
                                std::to_string(port) +
                                " (another program may hold it), so its clients would reach whatever listens there"));
    }
  }
  return {};
}

Result<std::uint16_t> pick_port_free_on(const std::vector<SocketAddress>& given) {
  // A hosts file may give one address twice; it is bound once.
  std::vector<SocketAddress> addresses;
  for (const SocketAddress& address : given) {
    // A repeated address would make the second bind of the same port fail on every try.
    bool seen = false;
    for (const SocketAddress& kept : addresses) {
      seen = seen || (kept.length == address.length && std::memcmp(&kept.address, &address.address, kept.length) == 0);
    }
    if (!seen) addresses.push_back(address);
  }
  if (addresses.empty()) return fail(Error::config("could not find a free port: no address to listen at"));
  std::string last;
  // Every port tried stays bound until the choice is made, so a port taken on one address is not handed
  // out again by the next try.
  std::vector<UniqueFd> held;
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    // Port 0 lets the kernel choose. A failure here is not about one particular port, so it ends
    // the search.
    auto first = bound_to(with_port(addresses.front(), 0));
    if (!first) return fail(Error::config("could not find a free port: " + first.error().message()));
    SocketAddress named;
    // getsockname takes the buffer's size here and replaces it with the address's own.
    named.length = sizeof named.address;
    if (::getsockname(first->get(), reinterpret_cast<sockaddr*>(&named.address), &named.length) != 0) {
      return fail(Error::config("could not find a free port: getsockname: " + os_text(errno)));
    }
    const std::uint16_t port = port_of(named);
    held.push_back(std::move(*first));
    bool free_everywhere = true;
    // If the kernel gave 40001 on the first address and the second has it taken, the try ends and
    // the next starts from another port. With a single address the loop does not run and the first
    // port is returned.
    for (std::size_t i = 1; i < addresses.size() && free_everywhere; ++i) {
      auto other = bound_to(with_port(addresses[i], port));
      if (!other) {
        last = other.error().message();
        free_everywhere = false;
      } else {
        held.push_back(std::move(*other));
      }
    }
    if (free_everywhere) return port;
  }
  return fail(Error::config("could not find a free port: none of " + std::to_string(kPortTries) +
                            " tried was free on every address (" + last + ")"));
}

}  // namespace tovik::embedded::detail
