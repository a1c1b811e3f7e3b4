#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik::test {

// The program that runs a command as the tests' second local user (TOVIK_AS_OTHER, which scripts/test
// installs when it runs as root), if there is one.
std::optional<std::string> other_user_runner();

// A command running as the second user, its standard output read here. That user's processes can be
// signalled only by that user, so it is ended through the runner; closing its standard input also tells
// a command that watches it to stop.
class OtherUserProcess {
 public:
  explicit OtherUserProcess(const std::vector<std::string>& argv);
  ~OtherUserProcess();
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line it printed, without its line end; nullopt once `bound` passed or its output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds bound);
  // Everything it printed until it ended (or `bound` passed), after asking it to stop.
  std::string stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// Runs a command as the second user and waits for it; whether it exited with status 0.
bool run_as_other(const std::vector<std::string>& argv);

}  // namespace tovik::test

// Skips the test where no second user is at hand, or fails it under CI, which always has one.
#define TOVIK_NEED_OTHER_USER()                                                          \
  do {                                                                                   \
    if (!::tovik::test::other_user_runner()) {                                           \
      if (::tovik::test::in_ci()) FAIL() << "TOVIK_AS_OTHER is not set under CI";        \
      GTEST_SKIP() << "no second local user (TOVIK_AS_OTHER); scripts/test as root makes one"; \
    }                                                                                    \
  } while (0)
