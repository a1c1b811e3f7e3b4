// The start's own login: its SCRAM-SHA-256 client, against the exchange that RFC 7677 gives as its
// example (a proof or a signature computed wrongly would fail every login at a server's address, and
// every such address would then be one that could not be told), and against peers that are no server
// of this library: whatever answers at a recorded address may be another user's program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "embedded/server_login.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded::detail {
namespace {

TEST(ScramProof, MatchesTheExampleExchange) {
  const std::string salt("\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81", 16);
  const std::string nonce = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  const ScramProof proof = scram_proof("pencil", salt, 4096, "n=user,r=rOprNGfwEbeRWgbNEkqO",
                                       "r=" + nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "c=biws,r=" + nonce);
  EXPECT_EQ(proof.proof, "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ(proof.server_signature, "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
}

constexpr const char* kPassword = "the superuser's password";
constexpr const char* kSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";  // base64 of the example's salt

std::string int32_bytes(std::uint32_t v) {
  const std::uint32_t n = htonl(v);
  return std::string(reinterpret_cast<const char*>(&n), sizeof n);
}

std::string auth(std::uint32_t code, const std::string& data = {}) {
  return "R" + int32_bytes(static_cast<std::uint32_t>(8 + data.size())) + int32_bytes(code) + data;
}

const std::string kReady = "Z" + int32_bytes(5) + "I";

// The peer's end of the login: what it reads of the client, blocking, and what it sends.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The startup packet, or the next message with its type; "" once the client has gone.
  std::string read_startup() { return read_body(false); }
  std::string read_message() { return read_body(true); }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Whether the client sent anything more before it closed its end (or a second passed).
  bool sent_more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) > 0;
  }

  // SCRAM's offer and the server's first message, as a server makes them.
  void scram_first() {
    send(auth(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
    const std::string initial = read_message();
    const auto gs2 = initial.find("n,,");
    if (gs2 == std::string::npos) return;
    const std::string nonce = initial.substr(initial.find("r=", gs2) + 2);
    send(auth(11, "r=" + nonce + "peer,s=" + kSalt + ",i=4096"));
  }

 private:
  std::string read_body(bool typed) {
    std::string head(typed ? 5 : 4, '\0');
    if (!read_exactly(head.data(), head.size())) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, head.data() + (typed ? 1 : 0), 4);
    length = ntohl(length);
    std::string body(length >= 4 ? length - 4 : 0, '\0');
    if (!read_exactly(body.data(), body.size())) return {};
    return head + body;
  }
  bool read_exactly(char* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = ::recv(fd_, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_;
};

struct LoginOutcome {
  Status status;
  std::chrono::steady_clock::duration took;
  bool peer_got_more = false;  // the client sent something after the peer's last request
};

// log_in against `peer` on the other end of a socket pair, with `bound` to its deadline. The peer's
// script gets the peer and returns whether it wants to know what the client sent after it.
LoginOutcome log_in_against(const std::function<bool(Peer&)>& script, std::chrono::milliseconds bound) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  LoginOutcome outcome;
  std::thread peer_thread([&] {
    Peer peer(fds[1]);
    peer.read_startup();
    if (script(peer)) outcome.peer_got_more = peer.sent_more();
  });
  const auto begun = std::chrono::steady_clock::now();
  outcome.status = log_in(fds[0], ServerLogin{"localhost", 5432, "postgres", kPassword},
                          std::chrono::steady_clock::now() + bound);
  outcome.took = std::chrono::steady_clock::now() - begun;
  ::shutdown(fds[0], SHUT_RDWR);
  peer_thread.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return outcome;
}

// A peer that asks for the password in clear or as MD5 gets nothing of it: the server that the library
// initialised asks for SCRAM-SHA-256 alone. A peer that says the login was accepted before it proved that
// it knows the password (right after SCRAM's first message, or after its second without the final one)
// is no such server either, nor is one that starts a second SASL exchange. Each login fails at once.
TEST(ServerLogin, LogsInOnlyWithAServerThatProvesItKnowsThePassword) {
  const struct {
    const char* name;
    std::function<bool(Peer&)> script;
    const char* why;
  } cases[] = {
      {"the password in clear", [](Peer& p) { p.send(auth(3)); return true; },
       "the server asked for the password in clear"},
      {"the password as MD5", [](Peer& p) { p.send(auth(5, "salt")); return true; },
       "the server asked for the password as MD5"},
      {"AuthenticationOk after SCRAM's first message",
       [](Peer& p) { p.send(auth(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
                     p.read_message();
                     p.send(auth(0) + kReady);
                     return false; },
       "the server accepted the login without proving that it knows the password"},
      {"AuthenticationOk instead of SCRAM's final message",
       [](Peer& p) { p.scram_first();
                     p.read_message();
                     p.send(auth(0) + kReady);
                     return false; },
       "the server accepted the login without proving that it knows the password"},
      {"a second SASL exchange",
       [](Peer& p) { p.send(auth(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
                     p.read_message();
                     p.send(auth(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
                     return true; },
       "the login held an authentication out of turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginOutcome outcome = log_in_against(c.script, std::chrono::seconds(5));
    ASSERT_FALSE(outcome.status.has_value()) << "the login was accepted";
    EXPECT_NE(outcome.status.error().message().find(c.why), std::string::npos) << outcome.status.error();
    EXPECT_FALSE(outcome.peer_got_more) << "the client answered the peer's request";
    EXPECT_LT(outcome.took, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace tovik::embedded::detail
