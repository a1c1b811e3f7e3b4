#include "rt/spawn.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/block_on.hpp"
#include "rt/rt_test_util.hpp"

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;
using test::wait_for;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What one spawned operation reported through on_done.
template <class T>
struct Outcome {
  bool threw = false;
  T value{};
};

template <class T>
std::pair<Operation, std::future<Outcome<T>>> start(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<Outcome<T>>>();
  auto future = promise->get_future();
  Operation handle = spawn(std::move(op), [promise](std::exception_ptr e, T value) {
    promise->set_value(Outcome<T>{e != nullptr, std::move(value)});
  });
  return {std::move(handle), std::move(future)};
}

// Waits an hour unless cancelled; says how the wait ended and what the cancellation state read.
asio::awaitable<std::string> long_wait(std::promise<void>* waiting = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  if (waiting) waiting->set_value();
  auto [ec] = co_await timer.async_wait(as_tuple);
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = state.cancelled() != asio::cancellation_type::none;
  co_return std::string(ec == asio::error::operation_aborted ? "aborted" : "elapsed") +
      (cancelled ? ",cancelled" : "");
}

asio::awaitable<int> forty_two() { co_return 42; }

TEST(Spawn, DeliversResultsAndEscapedExceptions) {
  auto [op, done] = start(forty_two());
  const auto got = wait_for(done);
  EXPECT_FALSE(got.threw);
  EXPECT_EQ(got.value, 42);
  EXPECT_TRUE(op.finished());

  std::promise<bool> void_done;
  auto void_future = void_done.get_future();
  spawn([]() -> asio::awaitable<void> { co_return; }(),
        [&void_done](std::exception_ptr e) { void_done.set_value(e == nullptr); });
  EXPECT_TRUE(wait_for(void_future));

  auto [bad, bad_done] = start([]() -> asio::awaitable<int> {
    throw std::runtime_error("bug");
    co_return 1;
  }());
  const auto thrown = wait_for(bad_done);
  EXPECT_TRUE(thrown.threw);
  EXPECT_EQ(thrown.value, 0) << "the value is value-initialised";
}

TEST(Spawn, CancelRightAfterSpawnEndsTheFirstWait) {
  auto [op, done] = start(long_wait());
  op.cancel();
  const auto got = wait_for(done);
  EXPECT_FALSE(got.threw);
  EXPECT_EQ(got.value, "aborted,cancelled");
}

TEST(Spawn, CancelDuringAWait) {
  std::promise<void> waiting;
  auto waiting_future = waiting.get_future();
  auto [op, done] = start(long_wait(&waiting));
  wait_for(waiting_future);
  EXPECT_FALSE(op.finished());
  op.cancel();
  EXPECT_EQ(wait_for(done).value, "aborted,cancelled");
}

TEST(Spawn, CancelledOperationFinishesItsCleanup) {
  // After the cancellation the operation awaits a nested coroutine (asio would throw there by default)
  // and waits on a timer again, while a second cancel() arrives from another thread: neither may
  // disturb the cleanup.
  std::promise<void> in_cleanup;
  auto in_cleanup_future = in_cleanup.get_future();
  auto [op, done] = start([](std::promise<void>* in_cleanup) -> asio::awaitable<std::string> {
    std::string first = co_await long_wait();
    std::string nested = co_await forty_two() == 42 ? "nested ok" : "nested wrong";
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    in_cleanup->set_value();
    auto [ec] = co_await timer.async_wait(as_tuple);
    co_return first + "; " + nested + "; cleanup " + (ec ? "aborted" : "elapsed");
  }(&in_cleanup));
  op.cancel();
  wait_for(in_cleanup_future);
  std::thread([op = op] { op.cancel(); }).join();
  const auto got = wait_for(done);
  EXPECT_FALSE(got.threw);
  EXPECT_EQ(got.value, "aborted,cancelled; nested ok; cleanup elapsed");
}

TEST(Spawn, CancelAfterFinishingDoesNothing) {
  auto [op, done] = start(forty_two());
  EXPECT_EQ(wait_for(done).value, 42);
  op.cancel();
  op.cancel();
  EXPECT_TRUE(op.finished());
  Operation{}.cancel();  // an empty handle is harmless too
}

TEST(Spawn, ConcurrentCancelsFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto [op, done] = start(long_wait());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&go, op = op] {
        while (!go.load()) std::this_thread::yield();
        op.cancel();
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    ASSERT_EQ(wait_for(done).value, "aborted,cancelled");
  }
}

template <class T>
std::pair<Operation, std::future<Outcome<T>>> add_to(SpawnBatch& batch, asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<Outcome<T>>>();
  auto future = promise->get_future();
  // A type with linkage: the batch keeps it in a class of its own, which g++ warns about otherwise.
  std::function<void(std::exception_ptr, T)> on_done = [promise](std::exception_ptr e, T value) {
    promise->set_value(Outcome<T>{e != nullptr, std::move(value)});
  };
  Operation handle = batch.add(std::move(op), std::move(on_done));
  return {std::move(handle), std::move(future)};
}

TEST(SpawnBatch, StartsNothingUntilSubmittedThenEachInOrder) {
  SpawnBatch batch;
  std::vector<int> order;  // written on one worker only: operations that complete at once stay together
  std::vector<std::future<Outcome<int>>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(add_to(batch, [](std::vector<int>* order, int i) -> asio::awaitable<int> {
                     order->push_back(i);
                     co_return i;
                   }(&order, i)).second);
  }
  EXPECT_FALSE(batch.empty());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done[0].wait_for(0s), std::future_status::timeout) << "started before submit";
  std::promise<void> after;
  auto after_future = after.get_future();
  batch.submit([&after] { after.set_value(); });
  EXPECT_TRUE(batch.empty());
  wait_for(after_future);
  // `after` runs once every operation took its first step: these never wait, so all are done.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(done[i].wait_for(0s), std::future_status::ready);
    EXPECT_EQ(done[i].get().value, i);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// An operation that takes its first step on some worker (counting it), then waits `wait` on a timer
// unless that is zero, and reports the thread of its first step.
asio::awaitable<std::thread::id> step_then_wait(std::atomic<int>* stepped, std::chrono::milliseconds wait) {
  const auto thread = std::this_thread::get_id();
  stepped->fetch_add(1);
  if (wait > 0ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(as_tuple);
  }
  co_return thread;
}

// Submits `ops` step_then_wait operations in one batch; returns the threads their first steps ran on,
// after checking that `after` ran once all first steps were taken and that each operation ran once.
std::set<std::thread::id> run_batch(int ops, std::chrono::milliseconds wait, std::shared_ptr<StartPace> pace) {
  SpawnBatch batch;
  std::atomic<int> stepped{0};
  std::vector<std::future<Outcome<std::thread::id>>> done;
  for (int i = 0; i < ops; ++i) done.push_back(add_to(batch, step_then_wait(&stepped, wait)).second);
  std::promise<int> after;
  auto stepped_when_after_ran = after.get_future();
  batch.submit([&] { after.set_value(stepped.load()); }, std::move(pace));
  EXPECT_EQ(wait_for(stepped_when_after_ran), ops);
  std::set<std::thread::id> threads;
  for (auto& d : done) {
    const auto got = wait_for(d);
    EXPECT_FALSE(got.threw);
    threads.insert(got.value);
  }
  EXPECT_EQ(stepped.load(), ops);
  return threads;
}

TEST(SpawnBatch, OperationsThatWaitAreSharedOutAndAfterWaitsForEveryShare) {
  // Each operation waits after its first step, as one that sent a statement does: the rest of the
  // batch moves to the other workers, every operation still runs once, and `after` runs only once all
  // of them took their first step, whichever worker ended last. Operations that complete at once
  // stay on the one worker the batch went to.
  const int ops = 16;
  const auto waiting = run_batch(ops, 2ms, nullptr);
  if (runtime().worker_count() > 1) {
    EXPECT_GT(waiting.size(), 1u) << "a batch of waiting operations stayed on one worker";
  }
  EXPECT_EQ(run_batch(ops, 0ms, nullptr).size(), 1u) << "operations that complete at once were shared out";
}

TEST(SpawnBatch, APaceSharesOutTheNextBatchesWhileTheirOperationsWait) {
  auto pace = std::make_shared<StartPace>();
  const int ops = 4 * static_cast<int>(runtime().worker_count());
  EXPECT_EQ(run_batch(ops, 0ms, pace).size(), 1u);
  EXPECT_FALSE(pace->waiting.load()) << "operations that complete at once taken for waiting ones";
  (void)run_batch(ops, 2ms, pace);
  EXPECT_TRUE(pace->waiting.load()) << "waiting operations went unnoticed";
  const auto shared_out_at_once = run_batch(ops, 2ms, pace);
  if (runtime().worker_count() > 1) {
    EXPECT_GT(shared_out_at_once.size(), 1u);
  }
  EXPECT_TRUE(pace->waiting.load());
  (void)run_batch(ops, 0ms, pace);
  EXPECT_FALSE(pace->waiting.load()) << "operations that complete at once kept the batches shared out";
}

TEST(SpawnBatch, ACancelBeforeSubmitReachesTheFirstWaitOfThatOperationAlone) {
  SpawnBatch batch;
  auto [cancelled, cancelled_done] = add_to(batch, long_wait());
  auto [kept, kept_done] = add_to(batch, forty_two());
  auto [cancelled_twice, cancelled_twice_done] = add_to(batch, long_wait());
  cancelled.cancel();
  cancelled_twice.cancel();
  cancelled_twice.cancel();
  EXPECT_FALSE(cancelled.finished());
  batch.submit();
  EXPECT_EQ(wait_for(cancelled_done).value, "aborted,cancelled");
  EXPECT_EQ(wait_for(cancelled_twice_done).value, "aborted,cancelled");
  EXPECT_EQ(wait_for(kept_done).value, 42);
}

TEST(SpawnBatch, CancelRacingTheStartFromAnotherThreadStillLands) {
  // Whichever of cancel() and the start comes second queues the one emit: never none, never two
  // (a second would abort the cleanup wait below).
  for (int round = 0; round < 200; ++round) {
    SpawnBatch batch;
    auto [op, done] = add_to(batch, []() -> asio::awaitable<std::string> {
      std::string first = co_await long_wait();
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      auto [ec] = co_await timer.async_wait(as_tuple);
      co_return first + (ec ? "; cleanup aborted" : "; cleanup elapsed");
    }());
    std::atomic<bool> go{false};
    std::thread canceller([&go, op = op] {
      while (!go.load()) std::this_thread::yield();
      op.cancel();
    });
    go.store(true);
    batch.submit();
    canceller.join();
    ASSERT_EQ(wait_for(done).value, "aborted,cancelled; cleanup elapsed") << "round " << round;
  }
}

TEST(SpawnBatch, EscapedExceptionsReachOnlyTheirOwnOperation) {
  SpawnBatch batch;
  auto [bad, bad_done] = add_to(batch, []() -> asio::awaitable<int> {
    throw std::runtime_error("bug");
    co_return 1;
  }());
  auto [good, good_done] = add_to(batch, forty_two());
  batch.submit();
  EXPECT_TRUE(wait_for(bad_done).threw);
  const auto got = wait_for(good_done);
  EXPECT_FALSE(got.threw);
  EXPECT_EQ(got.value, 42);
}

TEST(BlockOn, ReturnsValuesAndRethrows) {
  EXPECT_EQ(block_on(forty_two()), 42);
  bool ran = false;
  block_on([](bool* ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(&ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("bug");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(BlockOn, RefusesToBlockARuntimeWorker) {
  auto [op, done] = start([]() -> asio::awaitable<std::string> {
    try {
      block_on(forty_two());
      co_return "blocked";
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
  }());
  EXPECT_EQ(wait_for(done).value, "block_on called on a runtime worker thread");
}

}  // namespace
}  // namespace tovik::rt
