#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tovik::test {

// The URL `url` with its host and port replaced by 127.0.0.1:`port`.
std::string with_port(const std::string& url, std::uint16_t port);
std::uint16_t port_of(const std::string& url);

// A loopback TCP relay in front of the server, on its own thread: `cut()` drops every link it carries
// (the client sees its connection lost), `stop()` also stops listening (connections are refused),
// `start()` listens again on the same port.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t upstream_port);
  ~TcpProxy();
  std::uint16_t port() const { return port_; }
  void cut();
  void stop();
  void start();

 private:
  struct Link;
  void accept_next();
  void run_on_io(std::function<void()> fn);

  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::weak_ptr<Link>> links_;  // touched on io_ only
  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tovik::test
