/*
 * Checks that work handed to rt::run_blocking runs on another thread and that its result or
 * exception comes back to the awaiting coroutine. Small coroutines hold the scenarios, and
 * test::run drives each to its end and gives the test its value.
 */
#include <stdexcept>
#include <string>
#include <thread>

#include "rt/run_blocking.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// Work that captures values with destructors, awaited many times in a row: the pattern whose
// temporaries g++ 12 destroyed twice, freeing the operation's strand under it.
asio::awaitable<Result<std::string>> two_blocking_steps(std::string text) {
  auto first = [text] { return Result<std::string>(text + "-a"); };
  // Here value() takes off an outer layer and leaves the work's own Result, so a failure returned
  // by the work is still there for the check that follows.
  Result<std::string> a = (co_await rt::run_blocking(std::move(first))).value();
  if (!a) co_return a;
  auto second = [prefix = *a] { return prefix + "-b"; };
  std::string b = (co_await rt::run_blocking(std::move(second))).value();
  co_return b;
}

TEST(RunBlocking, ReturnsTheWorkResultOnTheCallerExecutorEveryTime) {
  for (int i = 0; i < 500; ++i) {
    // A string this long owns a heap block, so destroying a captured copy twice would free that
    // block twice.
    const std::string text = "a value long enough to live on the heap #" + std::to_string(i);
    EXPECT_EQ(test::run(two_blocking_steps(text)), text + "-a-b");
  }
}

asio::awaitable<std::string> throwing_step() {
  // The explicit int is needed because a body that only throws would be deduced to return void.
  auto work = []() -> int { throw std::runtime_error("boom"); };
  try {
    co_await rt::run_blocking(std::move(work));
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  // Reached only when nothing was thrown; this text then fails the comparison with "boom".
  co_return "no exception";
}

TEST(RunBlocking, RethrowsTheWorkExceptionInTheCoroutine) { EXPECT_EQ(test::run(throwing_step()), "boom"); }

asio::awaitable<bool> runs_off_the_caller_thread() {
  const auto caller = std::this_thread::get_id();
  auto work = [] { return std::this_thread::get_id(); };
  const std::thread::id worker = (co_await rt::run_blocking(std::move(work))).value();
  co_return worker != caller;
}

TEST(RunBlocking, RunsTheWorkOnAnotherThread) { EXPECT_TRUE(test::run(runs_off_the_caller_thread())); }

}  // namespace
}  // namespace tovik
