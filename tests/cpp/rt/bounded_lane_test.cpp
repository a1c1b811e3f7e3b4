/*
 * Starts coroutines that hand blocking closures to a BoundedLane through run_in_lane and judges
 * the lane from the caller's side. Atomic counters inside the closures show how many ran together
 * and whether a runtime worker ran them. The second test throws from a closure, then sends another
 * through the same lane.
 */
#include "rt/bounded_lane.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;

TEST(BoundedLane, NeverRunsMoreThanItsLimitAndRunsEveryTask) {
  for (std::size_t limit : {1u, 3u}) {
    SCOPED_TRACE(limit);
    BoundedLane lane(limit);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> on_worker{0};
    auto task = [&](int i) -> asio::awaitable<int> {
      auto work = [&, i] {
        const int now = running.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this count is stored or another
        // thread has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (Runtime::on_worker_thread()) on_worker.fetch_add(1);
        std::this_thread::sleep_for(5ms);
        running.fetch_sub(1);
        return i;
      };
      co_return (co_await run_in_lane(lane, std::move(work))).value();
    };
    std::vector<test::Running<int>> all;
    for (int i = 0; i < 12; ++i) all.push_back(test::start(task(i)));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)].result.get(), i);
    EXPECT_EQ(most.load(), static_cast<int>(limit));
    EXPECT_EQ(on_worker.load(), 0) << "lane work ran on a runtime worker";
  }
}

TEST(BoundedLane, AThrowingTaskReachesItsCallerAndFreesItsPlace) {
  BoundedLane lane(1);
  auto boom = [] () -> int { throw std::runtime_error("boom"); };
  auto caller = [&]() -> asio::awaitable<std::string> {
    try {
      co_await run_in_lane(lane, boom);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(test::run(caller()), "boom");
  // With a limit of 1, this task can run only if the one that threw gave its place back.
  auto fine = [] { return 7; };
  auto after = [&]() -> asio::awaitable<int> { co_return (co_await run_in_lane(lane, fine)).value(); };
  EXPECT_EQ(test::run(after()), 7);
}

}  // namespace
}  // namespace tovik::rt
