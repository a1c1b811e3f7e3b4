#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rt/block_on.hpp"
#include "rt/run_blocking.hpp"
#include "rt/runtime.hpp"

namespace tovik::rt {
namespace {

asio::awaitable<int> seven() { co_return 7; }

// What the child checks, as its exit code: 0 when all holds.
int child_checks(std::uint64_t parent_generation) {
  if (process_generation() == parent_generation) return 10;
  // The parent's worker threads do not exist here: this only completes on a runtime built anew.
  if (block_on(seven()) != 7) return 11;
  if (block_on(run_blocking([] { return 8; })) != 8) return 12;
  return 0;
}

TEST(RuntimeAcrossFork, AChildRunsOnAFreshRuntimeAndTheParentKeepsItsOwn) {
  ASSERT_EQ(block_on(seven()), 7);
  ASSERT_EQ(block_on(run_blocking([] { return 8; })), 8);
  const std::uint64_t generation = process_generation();
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(20);  // a child stuck on the parent's runtime dies of SIGALRM instead of hanging the suite
    ::_exit(child_checks(generation));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(process_generation(), generation);
  EXPECT_EQ(block_on(seven()), 7);
  EXPECT_EQ(block_on(run_blocking([] { return 8; })), 8);
}

}  // namespace
}  // namespace tovik::rt
