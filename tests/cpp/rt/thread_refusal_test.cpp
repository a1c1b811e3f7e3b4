// A container's pids limit, or an address space too small for one more stack, makes the system refuse
// a thread. The pool and the runtime must then fail the call that needed it and stay usable: their
// counts right, nothing left running on a context that was destroyed, the next call working once
// threads can be had again. To refuse threads at will, this test program stands in for pthread_create:
// once armed, it lets a given number of threads start and refuses every one after them with EAGAIN.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rt/block_on.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/bounded_lane.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/run_blocking.hpp"
#include "rt/runtime.hpp"

namespace {

// Threads still allowed before refusals begin; kAllowAll lets every one start. Constant-initialised:
// threads started while the program loads pass straight through.
constexpr int kAllowAll = -1;
std::atomic<int> g_threads_allowed{kAllowAll};

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                              void* arg) noexcept {
  int allowed = g_threads_allowed.load();
  while (allowed != kAllowAll) {
    if (allowed == 0) return EAGAIN;
    if (g_threads_allowed.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  static const auto real = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, body, arg);
}

namespace tovik::rt {
namespace {

// Refuses threads while in scope, once `allowed` more have started.
class RefusedThreads {
 public:
  explicit RefusedThreads(int allowed = 0) { g_threads_allowed = allowed; }
  ~RefusedThreads() { g_threads_allowed = kAllowAll; }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;
};

const std::string kRefusal =
    "could not start a thread: Resource temporarily unavailable (the process or its container may be at its "
    "thread or pids limit, or out of memory for the thread's stack)";

TEST(BlockingPoolWithoutThreads, ARefusedTaskIsNotRunAndTheNextSubmitStartsAThread) {
  BlockingPool pool(1);
  std::atomic<bool> refused_ran{false};
  {
    RefusedThreads refused;
    Started<void> submitted = pool.submit([&] { refused_ran = true; });
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message(), kRefusal);
  }
  // A refused thread counted against the bound of one would leave this task queued with no thread.
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
  test::wait_for(ran_future);
  EXPECT_FALSE(refused_ran);
}

TEST(BlockingPoolWithoutThreads, ATaskThatFindsNoNewThreadWaitsForABusyOne) {
  BlockingPool pool(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_running;
  auto first_running_future = first_running.get_future();
  ASSERT_TRUE(pool.submit([&, released] {
    first_running.set_value();
    released.wait();
  }));
  test::wait_for(first_running_future);

  std::promise<void> second_ran;
  auto second_ran_future = second_ran.get_future();
  {
    RefusedThreads refused;
    ASSERT_TRUE(pool.submit([&] { second_ran.set_value(); }));
  }
  release.set_value();
  test::wait_for(second_ran_future);
}

// The checks of a fresh process, whose first use builds the runtime, as its exit code: 0 when all holds.
// gtest's assertions do not reach the parent from a forked child.
int refused_runtime_checks() {
  RuntimeSettings settings;
  settings.worker_threads = 4;
  store_settings(settings);
  const std::size_t threads_before = test::threads_of_this_process();
  for (int allowed : {0, 1, 3}) {
    RefusedThreads refused(allowed);
    Started<Runtime*> built = start_runtime();
    if (built) return 10;
    if (built.error().message() != kRefusal) return 11;
    if (runtime_built()) return 12;
    // The workers that did start were stopped and joined, not left on a destroyed context.
    if (test::threads_of_this_process() != threads_before) return 13;
  }
  if (!start_runtime()) return 14;

  // The new runtime's pool has no thread yet: a refusal comes back to the awaiting coroutine.
  std::atomic<bool> ran{false};
  auto work = [&ran] { ran = true; };
  {
    RefusedThreads refused;
    Started<void> outcome = block_on(run_blocking(work));
    if (outcome || outcome.error().message() != kRefusal || ran) return 15;
  }
  Started<void> outcome = block_on(run_blocking(work));
  if (!outcome || !ran) return 16;
  return 0;
}

TEST(RuntimeWithoutThreads, IsBuiltWholeOrNotAtAllAndAgainOnceThreadsCanBeHad) {
  test::expect_in_fresh_process(refused_runtime_checks);
}

asio::awaitable<void> blocking_call(BoundedLane* lane, std::atomic<bool>* ran, std::optional<Started<void>>* outcome) {
  auto work = [ran] { *ran = true; };
  if (lane != nullptr) {
    outcome->emplace(co_await run_in_lane(*lane, std::move(work)));
  } else {
    outcome->emplace(co_await run_blocking(std::move(work)));
  }
}

// A C++ caller's coroutine on its own io_context, whose blocking call is the first use of the runtime.
int first_use_checks() {
  for (bool in_lane : {false, true}) {
    BoundedLane lane(1);
    asio::io_context own;
    std::atomic<bool> ran{false};
    std::optional<Started<void>> outcome;
    {
      RefusedThreads refused;
      asio::co_spawn(own, blocking_call(in_lane ? &lane : nullptr, &ran, &outcome), asio::detached);
      own.run();
    }
    if (!outcome) return 20;
    if (*outcome || outcome->error().message() != kRefusal) return 21;
    if (ran || runtime_built()) return 22;
  }
  return 0;
}

TEST(RuntimeWithoutThreads, ABlockingCallThatWouldBuildItOnACallersOwnLoopGetsTheRefusal) {
  test::expect_in_fresh_process(first_use_checks);
}

// Holds one thread of the shared runtime's pool until released.
class HeldThread {
 public:
  HeldThread() {
    std::promise<void> holding;
    auto holding_future = holding.get_future();
    (void)runtime().blocking().submit([&holding, released = release_.get_future().share()] {
      holding.set_value();
      released.wait();
    });
    holding_future.wait();
  }
  ~HeldThread() { release(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Waits until the pool's work queued so far has been taken: a task queued behind it while no thread can
// be started runs after it, on one of the pool's own threads.
void wait_for_the_queue() {
  std::promise<void> reached;
  auto reached_future = reached.get_future();
  {
    RefusedThreads refused;
    (void)runtime().blocking().submit([&reached] { reached.set_value(); });
  }
  reached_future.wait();
}

// A pool with one thread, held; the machine refuses more.
int busy_thread_checks() {
  using namespace std::chrono_literals;
  RuntimeSettings settings;
  settings.worker_threads = 2;
  store_settings(settings);
  if (!start_runtime()) return 30;
  std::atomic<bool> ran{false};
  {
    HeldThread held;
    auto work = [&ran] { ran = true; };
    const auto start = std::chrono::steady_clock::now();
    Started<void> outcome;
    {
      RefusedThreads refused;
      outcome = block_on(run_blocking(work, 300ms));
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (outcome || outcome.error().message() != kRefusal) return 31;
    if (waited < 300ms || waited > 10s) return 32;
  }
  // Withdrawn: once the thread is free, it passes the task over.
  wait_for_the_queue();
  if (ran) return 33;
  // The pool serves the next call as before.
  auto next = [] { return 7; };
  Started<int> served = block_on(run_blocking(next));
  if (!served || *served != 7) return 34;
  return 0;
}

TEST(RunBlockingWithoutThreads, AWaitForABusyThreadEndsAtItsBoundAndTheWorkNeverRuns) {
  test::expect_in_fresh_process(busy_thread_checks);
}

// What became of a task handed to a pool with a bound on its wait: the pool hands it back to refuse.
struct Fate {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<bool> ended{false};
};
struct NotedTask {
  Fate* fate;
  void operator()() {
    fate->ran.fetch_add(1);
    fate->ended = true;
  }
  static void refuse(std::function<void()>& unrun, const StartFailure&) noexcept {
    Fate* fate = unrun.target<NotedTask>()->fate;
    fate->refused.fetch_add(1);
    fate->ended = true;
  }
};

TEST(BlockingPoolWithoutThreads, ATaskWhoseBoundRunsOutAsAThreadFreesIsRunOrRefusedNeverBoth) {
  BlockingPool pool(4, [] { return runtime().executor(); });
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Fate>> fates;
  for (int i = 0; i < kRounds; ++i) {
    // The pool's thread held, and released at about the time the bound runs out.
    std::promise<void> release;
    std::promise<void> holding;
    auto holding_future = holding.get_future();
    ASSERT_TRUE(pool.submit([&holding, released = release.get_future().share()] {
      holding.set_value();
      released.wait();
    }));
    test::wait_for(holding_future);
    Fate& fate = *fates.emplace_back(std::make_unique<Fate>());
    {
      RefusedThreads refused;
      pool.submit(NotedTask{&fate}, &NotedTask::refuse, std::chrono::microseconds(100 * (i % 20)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 17)));
    release.set_value();
    for (int wait = 0; wait < 2000 && !fate.ended; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fate.ended) << "round " << i << ": neither run nor refused";
  }
  // Long enough for any timer left to fire, and for a task run late to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fates[i]->ran + fates[i]->refused, 1);
  }
}

// Two pool threads, both taken by the lane's tasks, and no more to be had: other blocking work still
// gets one of them as soon as one of the lane's tasks ends, not once the lane's queue has run dry.
int lane_gives_way_checks() {
  RuntimeSettings settings;
  settings.worker_threads = 2;
  store_settings(settings);
  if (!start_runtime()) return 40;
  constexpr int kOther = 100;
  std::mutex mu;
  std::vector<int> started;  // guarded by mu
  auto note = [&](int id) {
    std::lock_guard lock(mu);
    started.push_back(id);
    return started.size();
  };
  BoundedLane lane(2);
  std::atomic<int> lane_done{0};
  std::promise<void> both_running;
  auto both_running_future = both_running.get_future();
  {
    RefusedThreads refused(2);
    for (int id = 0; id < 6; ++id) {
      lane.submit([&, id] {
        if (note(id) == 2) both_running.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lane_done.fetch_add(1);
      }, [](const StartFailure&) {});
    }
    both_running_future.wait();
    auto other = [&] { note(kOther); };
    if (!block_on(run_blocking(other))) return 41;
  }
  while (lane_done < 6) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu);
  const auto at = [&](int id) { return std::find(started.begin(), started.end(), id) - started.begin(); };
  // The lane's first two ran at once; the other work queued behind them came before the fourth. (The
  // third may start beside it: when the first two end together, one thread takes each.) A lane that kept
  // its threads until its queue ran dry would have run all six first.
  if (at(kOther) > at(3)) return 42;
  return 0;
}

TEST(BoundedLaneWithoutThreads, OtherBlockingWorkGetsAThreadBetweenTheLanesTasks) {
  test::expect_in_fresh_process(lane_gives_way_checks);
}

}  // namespace
}  // namespace tovik::rt
