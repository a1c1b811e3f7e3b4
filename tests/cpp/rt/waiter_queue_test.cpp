#include "rt/waiter_queue.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "rt/block_on.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/runtime.hpp"

namespace tovik::rt {
namespace {

using test::wait_for;

// An owner as the pool or a broadcast channel would be: a mutex guarding a line of waiters for text.
struct Owner {
  std::mutex mu;
  WaiterQueue<std::string> line;

  WaiterQueue<std::string>::Place join() {
    std::lock_guard lock(mu);
    return line.push();
  }
};

// Waiters on one strand, each with its own cancellation signal; `events` is touched only there.
struct Waiters {
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime().io());
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<std::string> events;

  void wait(Owner& owner, std::string name, std::promise<void>* done = nullptr) {
    auto place = owner.join();
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals.push_back(signal);
    asio::co_spawn(
        strand,
        [](Owner& owner, WaiterQueue<std::string>::Place place, std::string name, std::vector<std::string>& events,
           std::promise<void>* done) -> asio::awaitable<void> {
          std::string got = co_await owner.line.wait(std::move(place), owner.mu, "cancelled");
          events.push_back(name + ": " + got);
          if (done) done->set_value();
        }(owner, std::move(place), std::move(name), events, done),
        asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  void cancel(std::size_t i) {
    asio::post(strand, [s = signals.at(i).get()] { s->emit(asio::cancellation_type::terminal); });
  }
  // Returns once everything queued on the strand so far has run, deliveries deferred by it too.
  void sync() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> reached;
      auto f = reached.get_future();
      asio::post(strand, [&reached] { reached.set_value(); });
      wait_for(f);
    }
  }
};

TEST(WaiterQueue, WakeAllReachesEveryoneInLineButNotTheCancelledOrTheLateComers) {
  Owner owner;
  Waiters w;
  w.wait(owner, "a");
  w.wait(owner, "b");
  w.wait(owner, "c");
  w.sync();
  w.cancel(1);
  w.sync();
  int made = 0;
  {
    std::lock_guard lock(owner.mu);
    EXPECT_EQ(owner.line.size(), 2u) << "the cancelled waiter left the line";
    owner.line.wake_all([&] { return "message " + std::to_string(++made); });
    EXPECT_TRUE(owner.line.empty());
  }
  std::promise<void> late_done;
  w.wait(owner, "late", &late_done);
  w.sync();
  EXPECT_EQ(w.events, (std::vector<std::string>{"b: cancelled", "a: message 1", "c: message 2"}));
  {
    std::lock_guard lock(owner.mu);
    EXPECT_TRUE(owner.line.wake_first([] { return std::string("next"); }));
    EXPECT_FALSE(owner.line.wake_first([]() -> std::string {
      ADD_FAILURE() << "a value is made only for a taker";
      return "";
    }));
  }
  auto f = late_done.get_future();
  wait_for(f);
  EXPECT_EQ(w.events.back(), "late: next");
}

TEST(WaiterQueue, AnEndedPlaceKeepsItsValueForTheWaitAndIgnoresLaterEnds) {
  struct Case {
    const char* name;
    bool handed;  // handed a value, else removed (a time-out) before the wait began
    const char* expected;
  };
  const Case cases[] = {{"handed before waiting", true, "handed"}, {"removed before waiting", false, "timed out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner;
    auto place = owner.join();
    {
      std::lock_guard lock(owner.mu);
      if (c.handed) {
        EXPECT_TRUE(owner.line.wake_first([] { return std::string("handed"); }));
      } else {
        EXPECT_TRUE(owner.line.remove(place, "timed out"));
      }
      EXPECT_FALSE(owner.line.remove(place, "too late")) << "a place ends once";
      EXPECT_TRUE(owner.line.empty());
    }
    EXPECT_EQ(block_on(owner.line.wait(place, owner.mu, "cancelled")), c.expected);
  }
}

TEST(WaiterQueue, ADeliveryDroppedUnrunReleasesItsValue) {
  // A value that owns something (a lock guard, a pooled connection) must not be lost when the
  // waiter's executor goes away before the waiter resumes.
  auto io = std::make_unique<asio::io_context>();
  std::mutex mu;
  WaiterQueue<std::shared_ptr<int>> line;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  WaiterQueue<std::shared_ptr<int>>::Place place;
  {
    std::lock_guard lock(mu);
    place = line.push();
  }
  asio::co_spawn(*io, line.wait(place, mu, nullptr), [](std::exception_ptr, std::shared_ptr<int>) {});
  io->poll();  // the waiter is now waiting
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(line.wake_first([&] { return std::move(owned); }));
  }
  io.reset();  // the delivery was queued, never run
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tovik::rt
