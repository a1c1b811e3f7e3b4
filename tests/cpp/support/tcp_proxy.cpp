/*
 * Relays bytes between loopback clients and a server port, with one Link per connection and the
 * socket work on a single io_context thread. accept_next keeps one accept pending and starts two
 * pumps for each link, one per direction. Once that thread runs, the control methods post their
 * work to it through run_on_io and wait, so links_ and acceptor_ need no lock.
 */
#include "support/tcp_proxy.hpp"

#include <array>
#include <future>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "pg/connection.hpp"

namespace tovik::test {

std::uint16_t port_of(const std::string& url) {
  auto options = pg::parse_connection_string(url);
  return options && options->get("port") ? static_cast<std::uint16_t>(std::stoi(*options->get("port"))) : 5432;
}

std::string with_port(const std::string& url, std::uint16_t port) {
  // The test server's URL is "postgres://user@127.0.0.1:PORT/db".
  const auto at = url.find('@');
  const auto slash = url.find('/', at);
  return url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(port) + url.substr(slash);
}

struct TcpProxy::Link : std::enable_shared_from_this<Link> {
  explicit Link(asio::io_context& io) : client(io), server(io) {}
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  std::array<char, 16384> up{};
  std::array<char, 16384> down{};

  void pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::array<char, 16384>& buf) {
    // The captured shared_ptr keeps the sockets and buffers alive while an operation is pending.
    // links_ holds weak pointers, so a link is freed once both of its pumps have ended.
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](asio::error_code ec, std::size_t n) {
      if (ec) return self->close();
      // The next read starts only when this write has finished, so buf is not overwritten while it
      // is being sent.
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](asio::error_code ec2, std::size_t) {
        if (ec2) return self->close();
        self->pump(from, to, buf);
      });
    });
  }
  // Closing both sockets also fails the pending operation of the other direction, which ends its
  // pump.
  void close() {
    asio::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

TcpProxy::TcpProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  accept_next();
  thread_ = std::thread([this] {
    // The guard keeps run() from returning when nothing is pending, as between stop() and start(),
    // when posted functions must still run.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

TcpProxy::~TcpProxy() {
  run_on_io([this] {
    for (auto& w : links_) if (auto l = w.lock()) l->close();
    if (acceptor_) acceptor_->close();
    io_.stop();
  });
  thread_.join();
}

// Must not be called on the io_ thread, which would then wait for a handler that only it can run.
// Capturing by reference works because the caller stays here until the handler has set the
// promise.
void TcpProxy::run_on_io(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void TcpProxy::accept_next() {
  auto link = std::make_shared<Link>(io_);
  acceptor_->async_accept(link->client, [this, link](asio::error_code ec) {
    // Closing the acceptor ends the chain of accepts here; start() begins a new one.
    if (ec) return;
    asio::error_code cec;
    link->server.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_), cec);
    if (cec) {
      link->close();
    } else {
      links_.push_back(link);
      link->pump(link->client, link->server, link->up);
      link->pump(link->server, link->client, link->down);
    }
    accept_next();
  });
}

void TcpProxy::cut() {
  run_on_io([this] {
    for (auto& w : links_) {
      if (auto l = w.lock()) {
        // A reset rather than an orderly close: the peer learns nothing before its next read.
        asio::error_code ignored;
        l->client.set_option(asio::socket_base::linger(true, 0), ignored);
        l->close();
      }
    }
    links_.clear();
  });
}

void TcpProxy::stop() {
  // Listening ends first: a client that reconnects at once when its link is cut must be refused.
  run_on_io([this] {
    acceptor_->close();
    acceptor_.reset();
  });
  cut();
}

void TcpProxy::start() {
  run_on_io([this] {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(io_);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    acceptor_->open(ep.protocol());
    // Connections from before the stop can remain in TIME_WAIT on this port and would otherwise
    // make bind fail.
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    accept_next();
  });
}

}  // namespace tovik::test
