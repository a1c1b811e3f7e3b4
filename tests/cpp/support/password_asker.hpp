#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/other_user.hpp"

namespace tovik::test {

// The second local user, listening as a PostgreSQL server would where a client of the tests may connect
// and asking whoever connects for the password (tests/other_user/password_asker.py). Needs
// TOVIK_NEED_OTHER_USER().
class PasswordAsker {
 public:
  enum class Ask { kClear, kMd5 };
  enum class Family { kIPv4, kIPv6, kBoth };

  // Listens at `port` on the loopback address of `family` ([::1] holding IPv6 only).
  PasswordAsker(Ask ask, std::uint16_t port, Family family);
  // Listens at [::1] at every port where user `uid` starts to listen at 127.0.0.1 from now on.
  PasswordAsker(Ask ask, unsigned follow_uid);

  // Whether it listens at every address it was told to (or follows), within `bound`; its words when not.
  bool ready(std::chrono::milliseconds bound, std::string* words);
  // The lines it printed so far (the ports it took, the passwords it received).
  std::vector<std::string> lines(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Every password it received until now, after it stopped.
  std::vector<std::string> stop_and_take_passwords();

 private:
  static std::vector<std::string> command(Ask ask, std::vector<std::string> rest);

  // A follower takes [::1] at the port of every server that any test of this user starts meanwhile, so
  // it waits until no other asker listens (one at a fixed port would find it taken), and they for it.
  class Turn {
   public:
    explicit Turn(bool alone);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    int fd_ = -1;
  };

  Turn turn_;
  OtherUserProcess process_;
  int expected_ready_lines_ = 0;
  std::vector<std::string> seen_;
};

// Whether the system's resolver gives ::1 for "localhost" (a hosts file that lists it). A case that has
// another user listen at [::1] where a server listens at 127.0.0.1 alone needs a localhost without it:
// with it, clients rightly try [::1] too.
bool localhost_resolves_to_ipv6();

}  // namespace tovik::test
