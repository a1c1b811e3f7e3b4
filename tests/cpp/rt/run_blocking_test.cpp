/*
 * Covers the path of a blocking function from a coroutine through run_blocking to a pool thread
 * and back to the caller's context, and the thread bound of BlockingPool used directly.
 * Concurrency is shown by Rendezvous, which holds callers until enough are inside together, so a
 * pool with too few threads shows up as a low peak. Promises and futures fix the order of steps
 * where a test depends on it, as in the cancellation test.
 */
#include "rt/run_blocking.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rt/block_on.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/rt_test_util.hpp"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;

bool on_runtime_worker() { return Runtime::on_worker_thread(); }

// Counts how many callers are inside at once. Each caller stays until `expected` are inside together
// (or the patience runs out), so the peak shows concurrency without measuring any time.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  void enter_and_wait() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    // The wait tests the peak, which never falls, instead of the number inside. Otherwise a caller
    // waking after another had left would see too few inside and sit out the whole patience.
    cv_.wait_for(lock, test::kPatience, [this] { return peak_ >= expected_; });
    --inside_;
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const int expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
};

TEST(RunBlocking, ReturnsValuesVoidAndMoveOnlyResults) {
  EXPECT_EQ(block_on(run_blocking([] { return 7; })), 7);

  std::atomic<bool> ran{false};
  block_on(run_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran);

  // A move-only function returning a move-only value.
  auto owned = std::make_unique<int>(5);
  // The lambda is `mutable` because moving out of a captured unique_ptr changes the capture, which
  // a const call operator would forbid.
  auto result = block_on(run_blocking([owned = std::move(owned)]() mutable { return std::move(owned); })).value();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

TEST(RunBlocking, WorkRunsOffTheWorkersAndResumesOnTheCallersContext) {
  struct Where {
    // Both fields start at the value that fails the test, so a check that never ran cannot pass.
    bool fn_on_worker = true;
    bool resumed_on_context = false;
  };
  const Where where = block_on([]() -> asio::awaitable<Where> {
    Where w;
    w.fn_on_worker = (co_await run_blocking([] { return on_runtime_worker(); })).value();
    auto ex = co_await asio::this_coro::executor;
    // target() gives null when the executor wraps another type, and that counts as not resumed on
    // the context.
    const auto* context = ex.target<asio::io_context::executor_type>();
    w.resumed_on_context = context != nullptr && context->running_in_this_thread();
    co_return w;
  }());
  EXPECT_FALSE(where.fn_on_worker);
  EXPECT_TRUE(where.resumed_on_context);
}

TEST(RunBlocking, PoolGrowsForConcurrentBlockingWork) {
  constexpr int kCallers = 32;
  Rendezvous rendezvous(kCallers);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kCallers; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    spawn(run_blocking([&rendezvous] { rendezvous.enter_and_wait(); }),
          [promise](std::exception_ptr, Started<void>) { promise->set_value(); });
  }
  // All 32 closures refer to the local `rendezvous`, so the test waits for each one before reading
  // the peak and leaving the scope.
  for (auto& f : done) test::wait_for(f);
  EXPECT_EQ(rendezvous.peak(), kCallers);
}

TEST(RunBlocking, CancellationDuringBlockingWorkShowsAfterIt) {
  std::promise<void> entered;
  auto entered_future = entered.get_future();
  std::promise<void> release;
  auto release_future = release.get_future().share();
  auto promise = std::make_shared<std::promise<std::string>>();
  auto done = promise->get_future();
  Operation op = spawn(
      [](std::promise<void>* entered, std::shared_future<void> release) -> asio::awaitable<std::string> {
        // Named: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
        auto work = [entered, release] {
          entered->set_value();
          release.wait();
          return 1;
        };
        const int v = (co_await run_blocking(std::move(work))).value();
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return std::to_string(v) + (state.cancelled() != asio::cancellation_type::none ? " cancelled" : " running");
      }(&entered, release_future),
      [promise](std::exception_ptr, std::string s) { promise->set_value(std::move(s)); });
  // Cancelling only once the function has started makes the cancellation land during the work, not
  // before it. The function then stays blocked until `release` is set.
  test::wait_for(entered_future);
  // cancel() has queued the emit on the operation's strand before the blocking work may finish and
  // queue the resumption behind it.
  op.cancel();
  release.set_value();
  // The leading 1 shows that the function's value still arrives despite the cancellation.
  EXPECT_EQ(test::wait_for(done), "1 cancelled");
}

TEST(BlockingPool, StaysWithinItsBound) {
  BlockingPool pool(2);
  // The first two tasks release each other and set the peak to 2; the later four then pass without
  // waiting. A third thread entering alongside them could push the peak above 2.
  Rendezvous rendezvous(2);
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  auto all_done_future = all_done.get_future();
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      rendezvous.enter_and_wait();
      // fetch_add returns the count before the addition, so only the sixth task computes 5 + 1 ==
      // 6 and the promise is set once; setting it again would throw.
      if (finished.fetch_add(1) + 1 == kTasks) all_done.set_value();
    }));
  }
  test::wait_for(all_done_future);
  EXPECT_EQ(rendezvous.peak(), 2);
}

}  // namespace
}  // namespace tovik::rt
