#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "pg/pool.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

// Opens a pool or fails the test.
DbPool open_pool(const PoolSettings& settings);

// A plain connection outside any pool, named `monitor` for the server, for looking at the server
// while a pool is under test.
std::unique_ptr<pg::Connection> open_monitor(const std::string& url);

// Polls `query` (one int8 value) on `conn` until it returns `want` or `limit` passes; returns the last
// value seen.
std::int64_t wait_for_value(pg::Connection& conn, const std::string& query, std::int64_t want,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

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
