// Opening a connection: host names resolved on the blocking pool, then libpq's non-blocking connect
// driven by socket waits, one attempt per address.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pg/connection.hpp"
#include "pg/connection_impl.hpp"
#include "rt/cancelled.hpp"
#include "rt/run_blocking.hpp"
#include "rt/start_failure.hpp"

namespace tovik::pg {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

std::vector<std::string> split_list(const std::optional<std::string>& s) {
  std::vector<std::string> out;
  if (!s || s->empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s->find(',', start);
    out.push_back(s->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Resolved {
  std::vector<std::string> addresses;
  std::string error;
  std::optional<rt::StartFailure> refusal;  // why the lookup itself could not be made
};

Resolved resolve_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  Resolved out;
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // The resolver could not open its files or sockets, or had no memory: the machine refused it. glibc
    // says so with EAI_SYSTEM, or, when no source could be read (the hosts file, DNS's socket), with
    // EAI_NONAME and the reason left in errno: not an answer about the name.
    const int saved_errno = errno;
    if (rc == EAI_MEMORY) out.refusal = rt::StartFailure(kConnectionResource, ENOMEM);
    if (rc != EAI_MEMORY && (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOMEM)) {
      out.refusal = rt::StartFailure(kConnectionResource, saved_errno);
    }
    out.error = "could not translate host name \"" + host + "\" to address: " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, addr, text, sizeof text)) {
      std::string s(text);
      bool seen = false;
      for (const auto& x : out.addresses) seen = seen || x == s;
      if (!seen) out.addresses.push_back(std::move(s));
    }
  }
  freeaddrinfo(res);
  if (out.addresses.empty()) out.error = "could not translate host name \"" + host + "\" to address";
  return out;
}

// The server's error during start-up (authentication, unknown database, too many clients, starting
// up). libpq reports it only inside its message text; with verbose errors that text holds
// "SEVERITY:  SQLSTATE: primary message" on one line, which is what we read back.
std::optional<DbFailure> server_failure_in(std::string_view msg) {
  std::optional<DbFailure> found;
  for (std::string_view sev : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
    std::size_t pos = 0;
    while ((pos = msg.find(sev, pos)) != std::string_view::npos) {
      std::size_t p = pos + sev.size();
      pos = p;
      if (msg.size() < p + 7 || msg[p + 5] != ':' || msg[p + 6] != ' ') continue;
      bool code_ok = true;
      for (std::size_t i = 0; i < 5; ++i) {
        const char c = msg[p + i];
        code_ok = code_ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
      }
      if (!code_ok) continue;
      const std::string code(msg.substr(p, 5));
      const std::size_t begin = p + 7;
      const std::size_t end = msg.find('\n', begin);
      found = DbFailure::server(code, std::string(msg.substr(begin, end == std::string_view::npos ? end : end - begin)),
                                {}, sev == "ERROR:  " ? DbFailure::Severity::Error : DbFailure::Severity::Fatal);
    }
  }
  return found;
}

// What the machine refused libpq while it opened the connection (a descriptor for the socket, memory).
// libpq reports it only in words, but with the system's own text for the reason: the same words
// strerror gives here, in this process's language.
std::optional<rt::StartFailure> refusal_in(std::string_view msg) {
  for (const int error_number : {EMFILE, ENFILE, ENOMEM}) {
    if (msg.find(std::strerror(error_number)) != std::string_view::npos) {
      return rt::StartFailure(kConnectionResource, error_number);
    }
  }
  return std::nullopt;
}

DbFailure connect_failure(PGconn* conn) {
  std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
  if (auto server = server_failure_in(msg)) return std::move(*server);
  if (auto refusal = refusal_in(msg)) return DbFailure::refused(*refusal);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  // The server went away while the session was being set up (a server shutting down closes a new
  // session without a word): the connection was lost, as one lost later is. libpq says so only in
  // its text.
  if (msg.find("server closed the connection unexpectedly") != std::string::npos) {
    return DbFailure::io(IoErrorKind::UnexpectedEof, std::move(msg));
  }
  if (msg.find("Connection reset by peer") != std::string::npos) {
    return DbFailure::io(IoErrorKind::ConnectionReset, std::move(msg));
  }
  return DbFailure::of_client(std::move(msg));
}

bool demands_tls(const std::optional<std::string>& sslmode) {
  return sslmode && (*sslmode == "require" || *sslmode == "verify-ca" || *sslmode == "verify-full");
}

struct Attempts {
  std::vector<ConnectOptions> attempts;
  std::optional<DbFailure> failure;  // of a name that could not be resolved
  bool needs_lookup = false;
};

void drop(ConnectOptions& o, std::string_view keyword) {
  std::erase_if(o.pairs, [&](const auto& p) { return p.first == keyword; });
}

// Splits the options into one set per address. Without `lookup` it only reports whether a host name
// needs resolving (so the blocking pool is used only then); with it, it resolves them (blocking).
Attempts plan_attempts(const ConnectOptions& options, bool lookup) {
  Attempts out;
  const auto hosts = split_list(options.get("host"));
  const auto ports = split_list(options.get("port"));
  const auto addrs = split_list(options.get("hostaddr"));
  if (hosts.empty() && addrs.empty()) {
    out.attempts.push_back(options);
    return out;
  }
  const std::size_t n = std::max(hosts.size(), addrs.size());
  for (std::size_t i = 0; i < n; ++i) {
    ConnectOptions one = options;
    const std::string host = i < hosts.size() ? hosts[i] : "";
    const std::string addr = i < addrs.size() ? addrs[i] : "";
    if (!ports.empty()) one.set("port", ports.size() == 1 ? ports[0] : (i < ports.size() ? ports[i] : ""));
    if (host.empty()) drop(one, "host"); else one.set("host", host);
    if (!addr.empty()) {
      one.set("hostaddr", addr);
    } else if (host.empty() || host[0] == '/' || host[0] == '@') {
      drop(one, "hostaddr");
    } else if (is_ip_literal(host)) {
      one.set("hostaddr", host);
    } else if (!lookup) {
      out.needs_lookup = true;
      return out;
    } else {
      Resolved resolved = resolve_blocking(host);
      if (resolved.refusal) {
        out.failure = DbFailure::refused(*resolved.refusal);
      } else if (!resolved.error.empty()) {
        out.failure = DbFailure::other(resolved.error);
      }
      for (const auto& a : resolved.addresses) {
        ConnectOptions per = one;
        per.set("hostaddr", a);
        out.attempts.push_back(std::move(per));
      }
      continue;
    }
    out.attempts.push_back(std::move(one));
  }
  return out;
}

}  // namespace

// One connection attempt to one address.
static asio::awaitable<DbResult<std::unique_ptr<Connection::Impl>>> attempt(const ConnectOptions& options,
                                                                           Connection::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options.pairs) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) co_return db_fail(DbFailure::out_of_memory("out of memory"));
  std::unique_ptr<Connection::Impl> impl;
  std::optional<rt::StartFailure> refused;
  try {
    impl = std::make_unique<Connection::Impl>(raw, ex);
  } catch (...) {
    // Memory, or the event loop of a context that never made one: libpq's connection is ours to end.
    refused = rt::start_failure_of_current_exception(kConnectionResource);
  }
  if (refused) {
    PQfinish(raw);
    co_return db_fail(DbFailure::refused(*refused));
  }
  if (PQstatus(raw) == CONNECTION_BAD) co_return db_fail(impl->fail_and_close(connect_failure(raw)));
  // libpq prints notices (and errors arriving between statements) to stderr unless told otherwise;
  // the library writes no log lines.
  PQsetNoticeReceiver(raw, [](void*, const PGresult*) {}, nullptr);
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);

  asio::steady_timer timer(ex, deadline);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return db_fail(impl->fail_and_close(connect_failure(raw)));
    auto wrapped = impl->rewrap_socket();
    if (!wrapped) co_return db_fail(impl->fail_and_close(std::move(wrapped).error()));
    if (co_await rt::cancelled()) {
      co_return db_fail(impl->fail_and_close(cancelled_failure()));
    }
    auto& sock = impl->socket();
    const Wait what = poll == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write;
    auto which = co_await (sock.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (co_await rt::cancelled()) {
      co_return db_fail(impl->fail_and_close(cancelled_failure()));
    }
    if (which.index() == 1) co_return db_fail(impl->fail_and_close(DbFailure::pool_timed_out()));
    if (PQstatus(raw) == CONNECTION_STARTED) {
      // The TCP connect has just finished. Its outcome is read here, as an error number, because libpq
      // only reports it in words; each attempt has one address, so libpq has nothing to fall back to.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(PQsocket(raw), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) co_return db_fail(impl->fail_and_close(DbFailure::io(io_error_kind_from_errno(err), std::strerror(err))));
    }
    poll = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) co_return db_fail(impl->fail_and_close(connect_failure(raw)));
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  auto wrapped = impl->rewrap_socket();
  if (!wrapped) co_return db_fail(impl->fail_and_close(std::move(wrapped).error()));
  impl->pid_ = PQbackendPID(raw);
  impl->version_ = PQserverVersion(raw);
  co_return impl;
}

asio::awaitable<DbResult<std::unique_ptr<Connection>>> Connection::connect(ConnectOptions options,
                                                                           Clock::time_point deadline) {
  const auto sslmode = options.get("sslmode");
  if (demands_tls(sslmode)) {
    co_return db_fail(DbFailure::other("sslmode=" + *sslmode + " demands TLS, which this client does not use"));
  }
  options.set("sslmode", "disable");
  if (options.get("gssencmode") == std::optional<std::string>("require")) {
    co_return db_fail(DbFailure::other("gssencmode=require demands GSSAPI encryption, which this client does not use"));
  }
  options.set("gssencmode", "disable");

  // One attempt per address: libpq would otherwise resolve names itself, blocking, inside its
  // non-blocking connect.
  Attempts plan = plan_attempts(options, false);
  if (plan.needs_lookup) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    auto lookup = [&options] { return plan_attempts(options, true); };
    rt::Started<Attempts> looked_up = co_await rt::run_blocking(lookup, deadline - Clock::now());
    if (!looked_up) co_return db_fail(DbFailure::refused(looked_up.error()));
    plan = std::move(*looked_up);
    if (co_await rt::cancelled()) {
      co_return db_fail(cancelled_failure());
    }
  }
  const std::vector<ConnectOptions>& attempts = plan.attempts;
  std::optional<DbFailure> last = std::move(plan.failure);
  for (const auto& opts : attempts) {
    auto impl = co_await attempt(opts, deadline);
    if (impl) co_return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
    last = std::move(impl).error();
    // Out of time or asked to stop: no further address is tried.
    if (last->kind() == DbFailure::Kind::PoolTimedOut) break;
    if (co_await rt::cancelled()) break;
  }
  if (!last) last = DbFailure::other("no host to connect to");
  co_return db_fail(std::move(*last));
}

}  // namespace tovik::pg
