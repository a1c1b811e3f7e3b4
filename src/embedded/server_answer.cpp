#include "embedded/server_answer.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "embedded/identifier_answer.hpp"
#include "embedded/name_lookup.hpp"
#include "embedded/regular_file.hpp"
#include "embedded/server_login.hpp"
#include "embedded/unique_fd.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

enum class Reach { kNobody, kConnected, kUnknown };

// What answers at every address of a name is asked at most this many at once; a name with more is
// not told apart (one of them may be the server).
constexpr std::size_t kMaxAddresses = 64;

// What global/pg_control holds, whatever the server's version.
constexpr std::size_t kControlFileBytes = 8192;

// Only the answers that nothing can listen there count as kNobody: a refusal, or an address this host
// cannot use at all (no IPv6 loopback in this network namespace, for one).
bool nobody_listens(int err) {
  return err == ECONNREFUSED || err == EADDRNOTAVAIL || err == ENETUNREACH || err == EAFNOSUPPORT;
}

struct Attempt {
  UniqueFd sock;  // kept once connected, for the login
  Reach reach = Reach::kUnknown;
  std::string reason;  // for kUnknown
  bool pending = false;
};

// One TCP connect to each of `addrs` at once, all of them bounded by `bound` together: a name with many
// addresses that do not answer costs no more than one. The connections made are kept to log in on.
std::vector<Attempt> connect_all(const std::vector<SocketAddress>& addrs, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<Attempt> attempts(addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    Attempt& a = attempts[i];
    const auto* address = reinterpret_cast<const sockaddr*>(&addrs[i].address);
    a.sock = UniqueFd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int err = 0;
    if (!a.sock) {
      err = errno;
    } else if (::connect(a.sock.get(), address, addrs[i].length) != 0) {
      err = errno;
    }
    a.pending = err == EINPROGRESS;
    if (a.pending) continue;
    a.reach = err == 0 ? Reach::kConnected : nobody_listens(err) ? Reach::kNobody : Reach::kUnknown;
    if (a.reach == Reach::kUnknown) a.reason = (a.sock ? "" : "socket: ") + open_failure_text(err);
  }
  for (;;) {
    std::vector<pollfd> watched;
    std::vector<Attempt*> waiting;
    for (Attempt& a : attempts) {
      if (!a.pending) continue;
      watched.push_back({a.sock.get(), POLLOUT, 0});
      waiting.push_back(&a);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (watched.empty() || left <= 0) break;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const std::string why = "poll: " + open_failure_text(errno);
      for (Attempt* a : waiting) a->reason = why;
      break;
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Attempt& a = *waiting[i];
      a.pending = false;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(a.sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      a.reach = err == 0 ? Reach::kConnected : nobody_listens(err) ? Reach::kNobody : Reach::kUnknown;
      if (a.reach == Reach::kUnknown) a.reason = open_failure_text(err);
    }
  }
  for (Attempt& a : attempts) {
    if (a.pending) a.reason = a.reason.empty() ? "the connection timed out" : a.reason;
    if (a.reach != Reach::kConnected) a.sock.reset();
  }
  return attempts;
}

// Logs in on `socket`, connected to an address of `login.host`, and compares the server's system
// identifier with `ours`, each step ending after `step_timeout` and both by `deadline`.
AddressFinding ask_server(const ServerLogin& login, int socket, std::uint64_t ours, std::chrono::seconds step_timeout,
                          std::chrono::steady_clock::time_point deadline) {
  auto step_end = [&] { return std::min(deadline, std::chrono::steady_clock::now() + step_timeout); };
  if (Status in = log_in(socket, login, step_end()); !in) return {AddressAnswer::kUnknown, in.error().message()};
  auto theirs = ask_identifier(socket, step_end());
  if (!theirs) return {AddressAnswer::kUnknown, theirs.error().message()};
  // The function shows the unsigned identifier as a signed bigint.
  const bool same = *theirs == std::to_string(static_cast<std::int64_t>(ours));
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

  auto found = look_up_within(at.host, at.port, step_timeout);
  if (!found) return {AddressAnswer::kUnknown, found.error().message()};
  std::vector<SocketAddress> addrs = std::move(*found);
  const std::size_t all = addrs.size();
  if (all > kMaxAddresses) addrs.resize(kMaxAddresses);

  // A server listens on every address of its host name; one of this data directory at any of them
  // decides, and anything unexplained at one of them keeps the answer unknown. The logins and queries
  // of all addresses share one bound, as the connections do: each address costs time only until then.
  std::vector<Attempt> attempts = connect_all(addrs, step_timeout);
  const auto ask_deadline = std::chrono::steady_clock::now() + 2 * step_timeout;
  AddressFinding overall{AddressAnswer::kNothing, {}};
  const std::optional<std::uint64_t> ours = system_identifier(data_dir);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& attempt = attempts[i];
    if (attempt.reach == Reach::kNobody) continue;
    AddressFinding here{AddressAnswer::kUnknown, attempt.reason};
    if (attempt.reach == Reach::kConnected) {
      const std::string hostaddr = numeric_host(addrs[i]);
      if (hostaddr.empty()) {
        here.reason = "could not format the address";
      } else if (!ours) {
        here.reason = "could not read the system identifier in " + (data_dir / "global" / "pg_control").string();
      } else if (std::chrono::steady_clock::now() >= ask_deadline) {
        here.reason = "no time was left to ask at " + hostaddr;
      } else {
        here = ask_server(at, attempt.sock.get(), *ours, step_timeout, ask_deadline);
      }
    }
    if (here.answer == AddressAnswer::kThisDir) return here;
    if (overall.answer != AddressAnswer::kUnknown) overall = std::move(here);
  }
  if (all > addrs.size() && overall.answer != AddressAnswer::kUnknown) {
    overall = {AddressAnswer::kUnknown, "only " + std::to_string(addrs.size()) + " of the " + std::to_string(all) +
                                            " addresses of " + at.host + " were asked"};
  }
  return overall;
}

}  // namespace tovik::embedded::detail
