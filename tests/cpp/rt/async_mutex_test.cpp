#include "rt/async_mutex.hpp"

#include <atomic>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/block_on.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/spawn.hpp"

namespace tovik::rt {
namespace {

using test::wait_for;

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Coroutines on one strand, each with a cancellation signal of its own. A strand runs what is queued
// on it in order, so waiters started one after another queue on the mutex in that order, and sync()
// returns once all of them have reached their first wait.
class OneStrand {
 public:
  OneStrand() : strand_(asio::make_strand(runtime().io())) {}

  void start(asio::awaitable<void> body) {
    // The completion keeps the signal alive: the coroutine may still be unwinding after the test saw
    // its last effect.
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  void cancel(std::size_t i) {
    asio::post(strand_, [s = signals_.at(i).get()] { s->emit(asio::cancellation_type::terminal); });
  }
  void sync() {
    std::promise<void> reached;
    auto f = reached.get_future();
    asio::post(strand_, [&reached] { reached.set_value(); });
    wait_for(f);
  }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

TEST(AsyncMutex, TryLockAndGuards) {
  AsyncMutex mu;
  AsyncMutex::Guard g = mu.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(mu.try_lock()) << "held";
  AsyncMutex::Guard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  EXPECT_FALSE(moved);
  moved.unlock();  // a second unlock of an empty guard does nothing
  AsyncMutex::Guard again = mu.try_lock();
  EXPECT_TRUE(again);
  again = AsyncMutex::Guard();  // assigning over a guard releases what it held
  EXPECT_TRUE(block_on(mu.lock()).owns_lock());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndCancelledOnesNever) {
  AsyncMutex mu;
  OneStrand s;
  std::vector<std::string> events;  // touched only on the strand
  std::promise<void> all_done;
  auto all_done_future = all_done.get_future();
  constexpr int kWaiters = 5;
  int finished = 0;

  AsyncMutex::Guard holder = mu.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < kWaiters; ++i) {
    s.start([](AsyncMutex& mu, std::vector<std::string>& events, int i, int& finished,
               std::promise<void>& all_done) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      AsyncMutex::Guard g = co_await mu.lock();
      events.push_back(std::to_string(i) + (g ? " locked" : " gave up"));
      // Hold the lock across a wait, so the next waiter must really wait for it.
      co_await yield();
      if (g) events.push_back(std::to_string(i) + " unlocks");
      g.unlock();
      if (++finished == kWaiters) all_done.set_value();
    }(mu, events, i, finished, all_done));
  }
  s.sync();
  s.cancel(2);
  s.sync();
  holder.unlock();
  wait_for(all_done_future);
  EXPECT_EQ(events, (std::vector<std::string>{"2 gave up", "0 locked", "0 unlocks", "1 locked", "1 unlocks",
                                              "3 locked", "3 unlocks", "4 locked", "4 unlocks"}));
  EXPECT_TRUE(mu.try_lock()) << "the lock is free again";
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  AsyncMutex mu;
  constexpr int kOps = 8;
  constexpr int kRounds = 500;
  int counter = 0;  // guarded by mu
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> done;
  for (int op = 0; op < kOps; ++op) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    spawn(
        [](AsyncMutex& mu, int& counter, std::atomic<int>& inside, std::atomic<int>& overlaps) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            AsyncMutex::Guard g = co_await mu.lock();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            const int seen = counter;
            co_await yield();
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        }(mu, counter, inside, overlaps),
        [promise](std::exception_ptr) { promise->set_value(); });
  }
  for (auto& f : done) wait_for(f);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kOps * kRounds);
}

TEST(AsyncMutex, CancellationRacingAnUnlockNeverLeaksTheLock) {
  // The unlock and the waiter's cancellation land at the same time from two threads. Whichever wins,
  // the waiter either holds the lock (and releases it) or never had it, and the lock ends up free.
  AsyncMutex mu;
  int locked = 0;
  int gave_up = 0;
  for (int round = 0; round < 300; ++round) {
    AsyncMutex::Guard holder = mu.try_lock();
    ASSERT_TRUE(holder);
    std::promise<void> waiting;
    auto waiting_future = waiting.get_future();
    auto result = std::make_shared<std::promise<bool>>();
    auto result_future = result->get_future();
    Operation op = spawn(
        [](AsyncMutex& mu, std::promise<void>& waiting) -> asio::awaitable<bool> {
          auto pending = mu.lock();
          waiting.set_value();
          AsyncMutex::Guard g = co_await std::move(pending);
          co_return g.owns_lock();
        }(mu, waiting),
        [result](std::exception_ptr, bool got) { result->set_value(got); });
    wait_for(waiting_future);
    // The cancel takes a trip through the operation's strand while the unlock acts at once; delaying
    // the unlock by a varying few microseconds lets either side win in some rounds.
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      op.cancel();
    });
    std::thread unlocker([&] {
      while (!go.load()) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 40);
      while (std::chrono::steady_clock::now() < until) {
      }
      holder.unlock();
    });
    go.store(true);
    canceller.join();
    unlocker.join();
    (wait_for(result_future) ? locked : gave_up)++;
    ASSERT_TRUE(mu.try_lock()) << "round " << round;
  }
  std::cout << "[          ] waiter got the lock " << locked << " times, gave up " << gave_up << " times\n";
}

}  // namespace
}  // namespace tovik::rt
