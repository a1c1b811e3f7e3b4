// An address-space or memory limit makes allocations fail. A call that needed the memory must then be
// refused, and the process go on. To refuse allocations at will, this test program stands in for
// operator new and for aligned_alloc (which asio takes its memory from): while a thread has them refused,
// every allocation it makes fails with std::bad_alloc.
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "rt/bounded_lane.hpp"
#include "rt/run_blocking.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/spawn.hpp"

namespace {

thread_local bool t_allocations_refused = false;
// Allocations of the thread are refused until then (when set): memory that comes back a while later.
thread_local std::chrono::steady_clock::time_point t_allocations_refused_until{};

bool allocation_refused() {
  if (t_allocations_refused) return true;
  if (t_allocations_refused_until == std::chrono::steady_clock::time_point{}) return false;
  if (std::chrono::steady_clock::now() < t_allocations_refused_until) return true;
  t_allocations_refused_until = {};
  return false;
}

}  // namespace

void* operator new(std::size_t size) {
  if (allocation_refused()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// Where asio takes its memory (handlers, coroutine frames): refused with the rest. Freed with free().
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  void* p = nullptr;
  if (allocation_refused() || ::posix_memalign(&p, alignment, size) != 0) return nullptr;
  return p;
}
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tovik::rt {
namespace {

// Refuses every allocation of the calling thread while in scope.
class RefusedAllocations {
 public:
  RefusedAllocations() { t_allocations_refused = true; }
  ~RefusedAllocations() { t_allocations_refused = false; }
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

// What became of one task handed to the lane. The lane's callables capture one pointer each, which
// std::function keeps without allocating: handing them over needs no memory of its own.
struct Fate {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> error_number{0};
};

void hand_over(BoundedLane& lane, Fate& fate) {
  lane.submit([f = &fate] { f->ran.fetch_add(1); },
              [f = &fate](const StartFailure& failure) {
                f->error_number = failure.error_number();
                f->refused.fetch_add(1);
              });
}

TEST(BoundedLaneWithoutMemory, ATaskItsQueueHasNoRoomForIsRefusedAndTheOthersRun) {
  BoundedLane lane(1);
  // The lane's one place held, so that what follows queues.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> holding;
  auto holding_future = holding.get_future();
  lane.submit([&holding, released] {
    holding.set_value();
    released.wait();
  }, [](const StartFailure&) {});
  test::wait_for(holding_future);

  // The queue grows a block at a time: within this many, one needs memory.
  constexpr std::size_t kTasks = 64;
  std::array<Fate, kTasks> fates;
  {
    RefusedAllocations refused;
    for (Fate& fate : fates) hand_over(lane, fate);
  }
  release.set_value();
  // In order of arrival: once a later task ran, every queued one has.
  Fate last;
  hand_over(lane, last);
  for (int i = 0; i < 2000 && last.ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(last.ran, 1);

  std::size_t refusals = 0;
  for (const Fate& fate : fates) {
    EXPECT_EQ(fate.ran + fate.refused, 1);
    if (fate.refused == 1) {
      ++refusals;
      EXPECT_EQ(fate.error_number, ENOMEM);
    }
  }
  EXPECT_GE(refusals, 1u);

  // With its place free, a task whose step on the pool cannot be had is refused, and the place it held
  // goes back to the lane.
  Fate unplaced;
  {
    RefusedAllocations refused;
    hand_over(lane, unplaced);
  }
  EXPECT_EQ(unplaced.refused, 1);
  EXPECT_EQ(unplaced.error_number, ENOMEM);
  Fate after;
  hand_over(lane, after);
  for (int i = 0; i < 2000 && after.ran == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(after.ran, 1);
  EXPECT_EQ(unplaced.ran, 0);
}

// A batch that no memory can be had to queue must still end each of its operations: whoever awaits one
// would otherwise wait for ever.
TEST(SpawnBatchWithoutMemory, OperationsOfABatchThatCannotBeQueuedEndAtOnce) {
  ASSERT_TRUE(start_runtime());
  struct Ends {
    std::atomic<int> with_error{0};
    std::atomic<int> with_value{0};
  } ends;
  auto body = []() -> asio::awaitable<int> { co_return 7; };
  SpawnBatch batch;
  // A std::function: a lambda's own type, which has no linkage, would be a member of the coroutine's frame.
  const std::function<void(std::exception_ptr, int)> note_end = [e = &ends](std::exception_ptr thrown, int) {
    (thrown ? e->with_error : e->with_value).fetch_add(1);
  };
  for (int i = 0; i < 3; ++i) (void)batch.add(body(), note_end);
  bool threw = false;
  {
    RefusedAllocations refused;
    try {
      batch.submit([] {});
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(ends.with_error.load(), 3);
  EXPECT_EQ(ends.with_value.load(), 0);
  EXPECT_TRUE(batch.empty());
}

}  // namespace

// Of external linkage: the coroutine frames of the operations that end through them hold them.
namespace oom_callbacks {

// What became of the operations a test started: each end, and how it came.
struct Ends {
  std::atomic<int> calls{0};
  std::atomic<int> on_moved_from{0};
  std::atomic<int> out_of_memory{0};
  std::atomic<int> with_value{0};
  std::atomic<int> value{0};  // the last one ended with

  void note(std::exception_ptr thrown, bool moved_from, int v = 0) noexcept {
    if (moved_from) on_moved_from.fetch_add(1);
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        out_of_memory.fetch_add(1);
      } catch (...) {
      }
    } else {
      with_value.fetch_add(1);
      value.store(v);
    }
    calls.fetch_add(1);
  }
};

// An on_done that knows whether it is the callable that was added or a shell it was moved out of.
struct KnowsWhenMovedFrom {
  explicit KnowsWhenMovedFrom(Ends* e) : ends(e) {}
  KnowsWhenMovedFrom(KnowsWhenMovedFrom&& other) noexcept : ends(other.ends), moved_from(other.moved_from) {
    other.moved_from = true;
  }
  KnowsWhenMovedFrom& operator=(KnowsWhenMovedFrom&&) = delete;
  void operator()(std::exception_ptr thrown, int v) noexcept { ends->note(thrown, moved_from, v); }

  Ends* ends;
  bool moved_from = false;
};

// An on_done shaped like the Python module's: it pushes the call's end into a queue that it shares.
struct PushesIntoItsQueue {
  void operator()(std::exception_ptr thrown, int) noexcept { queue->note(thrown, false); }
  std::shared_ptr<Ends> queue;
};

}  // namespace oom_callbacks

namespace {

using oom_callbacks::Ends;
using oom_callbacks::KnowsWhenMovedFrom;
using oom_callbacks::PushesIntoItsQueue;

asio::awaitable<int> answers_at_once() { co_return 7; }

// A batch of one operation, submitted to a worker on which memory is refused for exactly the step that
// starts the batch; returns once the batch's step is over, with memory back on that worker.
template <class OnDone>
bool submit_where_its_start_cannot_be_had(OnDone on_done) {
  asio::io_context& io = runtime().io();
  std::promise<void> stepped;
  auto stepped_future = stepped.get_future();
  asio::post(io, [] { t_allocations_refused = true; });
  SpawnBatch batch;
  (void)batch.add(answers_at_once(), std::move(on_done));
  batch.submit_on(io, [&stepped] {
    t_allocations_refused = false;
    stepped.set_value();
  });
  return stepped_future.wait_for(test::kPatience) == std::future_status::ready;
}

// Each returns 0 when all holds, or the number of the first check that failed.
int ends_through_the_callable_that_was_added() {
  if (!start_runtime()) return 1;
  Ends ends;
  if (!submit_where_its_start_cannot_be_had(KnowsWhenMovedFrom(&ends))) return 2;
  if (ends.calls != 1) return 3;
  if (ends.on_moved_from != 0) return 4;
  if (ends.out_of_memory != 1) return 5;
  return 0;
}

int a_callback_like_the_modules_finds_its_queue() {
  if (!start_runtime()) return 1;
  auto queue = std::make_shared<Ends>();
  if (!submit_where_its_start_cannot_be_had(PushesIntoItsQueue{queue})) return 2;
  if (queue->calls != 1 || queue->out_of_memory != 1) return 3;
  return 0;
}

// An operation of a batch whose start cannot be had (no memory on its worker for its frame) ends at
// once with the error, through the on_done it was added with, and the process goes on. In a fresh
// process each: a callback run on what was moved out of it may take the process down.
TEST(SpawnBatchWithoutMemory, AnOperationWhoseStartCannotBeHadEndsThroughItsOwnCallback) {
  const struct {
    const char* name;
    int (*checks)();
  } cases[] = {
      {"the callable that was added, not a moved-from shell", ends_through_the_callable_that_was_added},
      {"a callback like the module's, with its queue", a_callback_like_the_modules_finds_its_queue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_in_fresh_process(c.checks);
  }
}

// The last step of an operation, on its worker, where memory runs out: the operation's own allocation
// fails, and so does asio's hand-over of the spawn's completion, which nothing of ours catches.
asio::awaitable<int> runs_out_of_memory() {
  t_allocations_refused = true;
  void* needed = ::operator new(64);
  ::operator delete(needed);
  co_return 1;
}

int a_worker_serves_on_after_a_handler_threw() {
  if (!start_runtime()) return 1;
  asio::io_context& io = runtime().io();
  Ends failing;
  Ends next;
  (void)spawn_on(io, runs_out_of_memory(), KnowsWhenMovedFrom(&failing));
  asio::post(io, [] { t_allocations_refused = false; });
  (void)spawn_on(io, answers_at_once(), KnowsWhenMovedFrom(&next));
  for (int i = 0; i < 2000 && next.calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (next.calls != 1 || next.with_value != 1) return 2;
  // Out of memory, which the module gives its caller as UnavailableError.
  if (failing.calls != 1 || failing.out_of_memory != 1) return 3;
  return 0;
}

// A handler that lets std::bad_alloc out on a worker ends neither the worker nor the process: the call
// it served has ended out of memory, and the worker serves the next one.
TEST(WorkerWithoutMemory, AHandlerThatThrowsLeavesTheWorkerServing) {
  test::expect_in_fresh_process(a_worker_serves_on_after_a_handler_threw);
}

// Waits far longer than a test runs, unless cancelled: 1 when cancelled.
asio::awaitable<int> waits_until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted ? 1 : 0;
}

int a_cancel_that_cannot_be_queued_at_first_reaches_its_operation() {
  if (!start_runtime()) return 1;
  Ends ends;
  Operation waiting = spawn_on(runtime().io(), waits_until_cancelled(), KnowsWhenMovedFrom(&ends));
  // The memory comes back a little later.
  t_allocations_refused_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  try {
    waiting.cancel();
  } catch (const std::bad_alloc&) {
    return 2;
  }
  for (int i = 0; i < 500 && ends.calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ends.calls != 1) return 3;
  if (ends.value != 1) return 4;
  return 0;
}

// A cancel whose emit cannot be queued on the operation's worker at first still reaches the operation's
// wait once memory can be had: a wait that only a cancel ends would otherwise last for ever.
TEST(SpawnWithoutMemory, ACancelThatCannotBeQueuedAtFirstReachesItsOperation) {
  test::expect_in_fresh_process(a_cancel_that_cannot_be_queued_at_first_reaches_its_operation);
}

// What a caller waiting for blocking work is resumed with.
struct Resumed {
  void operator()(std::shared_ptr<detail::BlockingOutcome<int>> out) const {
    resumed->set_value(out->refused.has_value());
  }
  std::promise<bool>* resumed;
};
using ResumedOnItsWorker = asio::executor_binder<Resumed, asio::io_context::executor_type>;

// The refusal of a thread for a caller's blocking work, to be delivered on a worker.
struct Refusal {
  std::shared_ptr<ResumedOnItsWorker> handler;
  std::shared_ptr<detail::BlockingOutcome<int>> out;
};

int a_refusal_whose_resumption_cannot_be_posted_at_first_resumes_its_caller() {
  if (!start_runtime()) return 1;
  asio::io_context& io = runtime().io();
  std::promise<bool> resumed;
  auto resumed_future = resumed.get_future();
  Refusal refusal{std::make_shared<ResumedOnItsWorker>(asio::bind_executor(io, Resumed{&resumed})),
                  std::make_shared<detail::BlockingOutcome<int>>()};
  // The memory comes back a little later. (One pointer captured: the block this handler frees on the
  // worker is too small to be reused for the resumption.)
  asio::post(io, [r = &refusal] {
    t_allocations_refused_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    detail::deliver_refusal(r->handler, r->out, StartFailure("a thread", EAGAIN));
  });
  if (resumed_future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 2;
  if (!resumed_future.get()) return 3;
  return 0;
}

// A refusal of a thread whose resumption cannot be posted at first, memory coming back a little later:
// the caller is resumed with the refusal all the same.
TEST(RunBlockingWithoutMemory, ARefusalWhoseResumptionCannotBePostedAtFirstStillResumesItsCaller) {
  test::expect_in_fresh_process(a_refusal_whose_resumption_cannot_be_posted_at_first_resumes_its_caller);
}

}  // namespace
}  // namespace tovik::rt
