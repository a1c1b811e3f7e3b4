// Where the library's own connections to its embedded server go, on a machine shared with another user
// who listens at the server's port on any address the server does not hold (the tests' second user,
// asking whoever connects for the password in clear): start-up, the pool as it grows, the pub/sub
// listener, and the reconnects after the server is lost. The password goes to the server alone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pg/pool.hpp"
#include "runtime/tovik.hpp"
#include "support/password_asker.hpp"
#include "support/pubsub_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using test::PasswordAsker;

// The port of "postgresql://...@localhost:{port}/...".
std::uint16_t port_in(const std::string& url) {
  const auto at = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(at + 1, url.find('/', at) - at - 1)));
}

// The password of "postgresql://postgres:{password}@...", as written there.
std::string password_in(const std::string& url) {
  const auto begin = url.find(':', url.find("://") + 3) + 1;
  return url.substr(begin, url.find('@') - begin);
}

// Holds `count` connections of `pool` at once, so that it opens that many; what the first failure said.
asio::awaitable<std::string> hold_connections(const DbPool& pool, int count) {
  std::vector<PooledConn> held;
  for (int i = 0; i < count; ++i) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return "connection " + std::to_string(i) + " failed";
    held.push_back(std::move(*conn));
  }
  co_return "held " + std::to_string(held.size());
}

// The processes whose working directory is `dir`: the server's.
std::vector<pid_t> processes_in(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code same_ec;
    if (fs::equivalent(entry.path() / "cwd", dir, same_ec)) out.push_back(std::stoi(name));
  }
  return out;
}

class EmbeddedServerAmongOtherUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_NEED_OTHER_USER();
    if (!std::getenv("TOVIK_PG_ARCHIVE")) {
      if (test::in_ci()) FAIL() << "TOVIK_PG_ARCHIVE is not set under CI";
      GTEST_SKIP() << "TOVIK_PG_ARCHIVE is not set";
    }
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; run as the test user";
    dir_ = fs::temp_directory_path() /
           ("tovik-reach-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const pid_t pid : processes_in(dir_ / "data")) ::kill(pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string toml(const std::string& pool) const {
    return "[postgres]\nembedded = true\nembedded_dir = \"" + dir_.string() + "\"\n" + pool +
           "[tovik]\nnamespace = \"reach\"\n[backends]\ndefault = \"postgres\"\n";
  }

  fs::path dir_;
};

// The other user listens at [::1] at the server's port from the moment the server listens at 127.0.0.1
// (where this machine's hosts file puts localhost). Three starts, each with the pool grown to 16
// connections and a subscription that delivers: every start works, and the other user receives nothing.
TEST_F(EmbeddedServerAmongOtherUsers, AListenerAtAnotherAddressOfItsPortGetsNoPassword) {
  if (test::localhost_resolves_to_ipv6()) GTEST_SKIP() << "this machine's resolver gives ::1 for localhost";
  PasswordAsker attacker(PasswordAsker::Ask::kClear, static_cast<unsigned>(::geteuid()));
  std::string words;
  ASSERT_TRUE(attacker.ready(std::chrono::seconds(10), &words)) << words;
  // Other servers of this user may start meanwhile (other test programs): only this test's count.
  std::vector<std::uint16_t> ports;
  std::vector<std::string> passwords;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto opened = test::run(Tovik::init(toml("max_connections = 16\n")));
    ASSERT_OK(opened);
    std::shared_ptr<Tovik> rt = std::move(*opened);
    ports.push_back(port_in(rt->postgres_url()));
    passwords.push_back(password_in(rt->postgres_url()));
    EXPECT_EQ(test::run(hold_connections(rt->pool(), 16)), "held 16");
    std::optional<SubscriptionStream> sub(test::subscribe_or_fail(*rt->pubsub(), "news"));
    ASSERT_OK(test::run(rt->pubsub()->publish("news", Bytes("delivered"))));
    EXPECT_EQ(test::next_payload(*sub), "delivered");
    ASSERT_OK(test::run(rt->kv()->set("k", Bytes("v"), SetOptions{})));
    sub.reset();
    rt.reset();
  }
  const std::vector<std::string> lines = attacker.lines();
  for (const std::uint16_t port : ports) {
    const std::string took = "listening " + std::to_string(port) + " 6";
    EXPECT_NE(std::find(lines.begin(), lines.end(), took), lines.end())
        << "the other user did not listen at [::1] at port " << port;
  }
  const std::vector<std::string> received = attacker.stop_and_take_passwords();
  const auto ours = std::count_if(received.begin(), received.end(), [&](const std::string& one) {
    return std::find(passwords.begin(), passwords.end(), one) != passwords.end();
  });
  EXPECT_EQ(ours, 0) << "times the other user received the password of one of these servers";
}

// The server is killed under a running client (its owner lives on), and the other user takes its port
// at once, on both addresses. For 20 seconds the client's calls fail and its pool and listener try to
// connect again: none of them sends the password there, and the process lives.
TEST_F(EmbeddedServerAmongOtherUsers, ALostServersPortGetsNoPassword) {
  auto opened = test::run(Tovik::init(toml("max_connections = 4\nacquire_timeout_secs = 1\n")));
  ASSERT_OK(opened);
  std::shared_ptr<Tovik> rt = std::move(*opened);
  std::optional<SubscriptionStream> sub(test::subscribe_or_fail(*rt->pubsub(), "news"));
  ASSERT_OK(test::run(rt->kv()->set("k", Bytes("v"), SetOptions{})));
  const std::uint16_t port = port_in(rt->postgres_url());

  const std::vector<pid_t> server = processes_in(dir_ / "data");
  ASSERT_FALSE(server.empty());
  for (const pid_t pid : server) ::kill(pid, SIGKILL);
  PasswordAsker attacker(PasswordAsker::Ask::kClear, port, PasswordAsker::Family::kBoth);
  std::string words;
  ASSERT_TRUE(attacker.ready(std::chrono::seconds(10), &words)) << words;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    (void)test::run(rt->kv()->get("k"));
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(calls, 10);
  const std::string password = password_in(rt->postgres_url());
  const std::vector<std::string> received = attacker.stop_and_take_passwords();
  EXPECT_EQ(std::count(received.begin(), received.end(), password), 0)
      << "times the other user received the server's password";
  sub.reset();
  rt.reset();
}

}  // namespace
}  // namespace tovik
