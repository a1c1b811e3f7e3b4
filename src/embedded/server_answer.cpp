#include "embedded/server_answer.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "embedded/regular_file.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

enum class Reach { kNobody, kConnected, kUnknown };

// What the server writes to global/pg_control, whatever its version.
constexpr std::size_t kControlFileBytes = 8192;

// One TCP connect to `addr`, bounded by `timeout`. Only the answers that nothing can listen there count
// as kNobody: a refusal, or an address this host cannot use at all (no IPv6 loopback in this network
// namespace, for one).
Reach connect_once(const addrinfo& addr, std::chrono::seconds timeout, std::string& reason) {
  UniqueFd sock(::socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr.ai_protocol));
  if (!sock) {
    if (errno == EAFNOSUPPORT) return Reach::kNobody;
    reason = "socket: " + open_failure_text(errno);
    return Reach::kUnknown;
  }
  int err = 0;
  if (::connect(sock.get(), addr.ai_addr, addr.ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd pfd{sock.get(), POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
      if (ready <= 0) {
        reason = ready == 0 ? "the connection timed out" : "poll: " + open_failure_text(errno);
        return Reach::kUnknown;
      }
      socklen_t len = sizeof err;
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err == 0) return Reach::kConnected;
  if (err == ECONNREFUSED || err == EADDRNOTAVAIL || err == ENETUNREACH || err == EAFNOSUPPORT) return Reach::kNobody;
  reason = open_failure_text(err);
  return Reach::kUnknown;
}

std::string numeric_host(const addrinfo& addr) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(addr.ai_addr, addr.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

// Logs in at the numeric address `hostaddr` and compares the server's system identifier with `ours`.
AddressFinding ask_server(const ServerLogin& login, const std::string& hostaddr, std::uint64_t ours,
                          std::chrono::seconds timeout) {
  auto conn = connect_postgres_db(login, timeout, hostaddr);
  if (!conn) return {AddressAnswer::kUnknown, conn.error().message()};
  if (!PQsendQuery(conn->get(), "SELECT system_identifier::text FROM pg_control_system()")) {
    return {AddressAnswer::kUnknown, last_message(conn->get())};
  }
  auto res = result_within(conn->get(), timeout);
  if (!res) return {AddressAnswer::kUnknown, res.error().message()};
  if (PQresultStatus(res->get()) != PGRES_TUPLES_OK || PQntuples(res->get()) != 1) {
    return {AddressAnswer::kUnknown, last_message(conn->get())};
  }
  // The function shows the unsigned identifier as a signed bigint.
  const std::string theirs = PQgetvalue(res->get(), 0, 0);
  const bool same = theirs == std::to_string(static_cast<std::int64_t>(ours));
  return {same ? AddressAnswer::kThisDir : AddressAnswer::kOther, {}};
}

}  // namespace

std::optional<std::uint64_t> system_identifier(const fs::path& data_dir) {
  auto fd = open_regular_file(data_dir / "global" / "pg_control", O_RDONLY);
  if (!fd) return std::nullopt;
  auto control = read_to_end_within(fd->get(), kControlFileBytes);
  std::uint64_t id = 0;
  if (!control || control->size() < sizeof id) return std::nullopt;
  std::memcpy(&id, control->data(), sizeof id);
  return id;
}

AddressFinding ask_address(const ServerLogin& login, const fs::path& data_dir, std::chrono::seconds step_timeout) {
  if (login.host.empty() || login.port == 0) return {AddressAnswer::kNothing, {}};
  ServerLogin at = login;
  if (at.host == "*") at.host = "localhost";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at.port);
  if (const int rc = ::getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return {AddressAnswer::kUnknown, std::string("could not look up the address: ") + ::gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);

  // A server listens on every address of its host name; one of this data directory at any of them
  // decides, and anything unexplained at one of them keeps the answer unknown.
  AddressFinding overall{AddressAnswer::kNothing, {}};
  const std::optional<std::uint64_t> ours = system_identifier(data_dir);
  for (const addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    std::string reason;
    const Reach reach = connect_once(*a, step_timeout, reason);
    if (reach == Reach::kNobody) continue;
    AddressFinding here{AddressAnswer::kUnknown, std::move(reason)};
    if (reach == Reach::kConnected) {
      const std::string hostaddr = numeric_host(*a);
      if (hostaddr.empty()) {
        here.reason = "could not format the address";
      } else if (!ours) {
        here.reason = "could not read the system identifier in " + (data_dir / "global" / "pg_control").string();
      } else {
        here = ask_server(at, hostaddr, *ours, step_timeout);
      }
    }
    if (here.answer == AddressAnswer::kThisDir) return here;
    if (overall.answer != AddressAnswer::kUnknown) overall = std::move(here);
  }
  return overall;
}

}  // namespace tovik::embedded::detail
