// A configured URL at "localhost" whose server listens at 127.0.0.1 alone, where this machine's hosts
// file puts localhost: another local user listens at [::1] at the same port and asks whoever connects for
// the password in clear. The name gives the addresses the system's resolver gives and no other, so the
// connections never try [::1] and that user receives nothing.
#include <chrono>
#include <string>
#include <vector>

#include "pg/pg_test_helpers.hpp"
#include "pg/pool.hpp"
#include "support/password_asker.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using test::PasswordAsker;

TEST(ConnectionsToLocalhost, GoOnlyWhereTheResolverSays) {
  TOVIK_NEED_OTHER_USER();
  TOVIK_REQUIRE_PG_URL(url);
  if (test::localhost_resolves_to_ipv6()) GTEST_SKIP() << "this machine's resolver gives ::1 for localhost";
  const std::uint16_t port = test::port_of(url);
  PasswordAsker attacker(PasswordAsker::Ask::kClear, port, PasswordAsker::Family::kIPv6);
  std::string words;
  ASSERT_TRUE(attacker.ready(std::chrono::seconds(10), &words)) << words;

  // The test server lets every role in without asking; the password is what a client would send.
  const std::string at_localhost =
      "postgres://postgres:a-secret-word@localhost:" + std::to_string(port) + "/postgres";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    DbPool pool = test::open_pool(test::pool_settings(at_localhost, 1));
    ASSERT_TRUE(pool);
    auto one = test::run(pool.fetch_one("SELECT 1"));
    EXPECT_TRUE(one.has_value());
  }
  EXPECT_EQ(attacker.stop_and_take_passwords(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovik
