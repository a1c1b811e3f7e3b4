#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

namespace tovik::test {

// Long enough never to fire in a passing run, short enough that a hang fails the test instead of the
// whole suite.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Waits for a future without hanging the suite; a timeout is a test failure.
template <class T>
T wait_for(std::future<T>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "timed out waiting for an operation";
    std::abort();
  }
  return f.get();
}

// How many threads this process has now.
inline std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs `checks` in a forked child, whose runtime is not built yet (its first use builds it); their exit
// code is the outcome, 0 when all holds. gtest's assertions do not reach the parent from a forked child.
inline void expect_in_fresh_process(int (*checks)()) {
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(20);  // a child that hangs dies of SIGALRM instead of hanging the suite
    ::_exit(checks());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace tovik::test
