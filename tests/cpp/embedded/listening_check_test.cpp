// Whether the server holds every address of its host at its port, as the kernel's tables say: PostgreSQL
// only warns when it cannot bind one of them, and whoever holds it there would be asked by the clients of
// its URL. A socket of another user at the address counts as the server's failure to bind, as nothing
// listening there does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "embedded/listening_check.hpp"
#include "support/password_asker.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded::detail {
namespace {

SocketAddress loopback_v4() {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

TEST(ListeningCheck, CountsOnlyThisUsersListenerAtEachAddress) {
  TOVIK_NEED_OTHER_USER();
  auto picked = pick_port_free_on({loopback_v4()});
  ASSERT_OK(picked);
  const std::uint16_t port = *picked;
  const struct {
    const char* name;
    bool ours;    // this user listens there
    bool theirs;  // the other user listens there
  } cases[] = {
      {"this user listens there", true, false},
      {"nothing listens there", false, false},
      {"another user listens there", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    if (c.ours) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SocketAddress at = loopback_v4();
      reinterpret_cast<sockaddr_in*>(&at.address)->sin_port = htons(port);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at.address), at.length), 0);
      ASSERT_EQ(::listen(fd, 4), 0);
    }
    std::optional<test::PasswordAsker> other;
    if (c.theirs) {
      other.emplace(test::PasswordAsker::Ask::kClear, port, test::PasswordAsker::Family::kIPv4);
      std::string words;
      ASSERT_TRUE(other->ready(std::chrono::seconds(10), &words)) << words;
    }
    const Status checked = check_listening({loopback_v4()}, port, ::geteuid());
    if (c.ours) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind(), ErrorKind::Config);
      EXPECT_NE(checked.error().message().find("could not listen at 127.0.0.1 port " + std::to_string(port)),
                std::string::npos)
          << checked.error();
    }
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace tovik::embedded::detail
