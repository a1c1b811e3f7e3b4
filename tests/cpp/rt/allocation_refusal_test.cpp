// An address-space or memory limit makes allocations fail. A call that needed the memory must then be
// refused, and the process go on. To refuse allocations at will, this test program stands in for
// operator new: while a thread has them refused, every allocation it makes throws std::bad_alloc.
#include <array>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "rt/bounded_lane.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/spawn.hpp"

namespace {

thread_local bool t_allocations_refused = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocations_refused) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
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
}  // namespace tovik::rt
