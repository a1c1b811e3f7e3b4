/*
 * Runs the shared schedule contract against the in-memory scheduler, then tests what is particular
 * to it: claims left by a failed pass, changes made while a pass is running, listing order and
 * payload sharing. Time comes from a ManualClock held by both test and scheduler, so a schedule
 * becomes due when the test advances it. Fires go into a ScriptedQueue, which can run a step of
 * the test or fail before it hands the job to a real MemoryQueue.
 */
#include "schedule/memory.hpp"

#include <functional>
#include <set>

#include "queue/memory.hpp"
#include "schedule/job_ids.hpp"
#include "support/schedule_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::ScheduleContract;
using namespace std::chrono_literals;

// Schedulers made by one harness share its clock, so age() moves time for them all at once.
class MemoryScheduleHarness final : public test::ScheduleHarness {
 public:
  std::shared_ptr<ScheduleProvider> make(const std::string& ns, std::shared_ptr<QueueProvider> queue) override {
    // One map per namespace stands for the shared storage: a memory scheduler holds one namespace.
    return std::make_shared<MemorySchedule>(ns, std::move(queue), clock_);
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<ScheduleProvider>& s) override {
    return std::dynamic_pointer_cast<MemorySchedule>(s);
  }
  void age(std::chrono::seconds by) override { clock_->advance(by); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

INSTANTIATE_TEST_SUITE_P(Memory, ScheduleContract,
                         ::testing::Values(test::ScheduleHarnessFactory{
                             "Memory", [] { return std::make_unique<MemoryScheduleHarness>(); }}),
                         test::ScheduleHarnessName);

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

// A queue whose enqueue first runs a step of the test (while the pass holds no lock) and may then fail.
class ScriptedQueue final : public QueueProvider {
 public:
  // Left unset, enqueue goes straight on. It receives the queue name, by which a test tells the
  // fires of one pass apart.
  std::function<asio::awaitable<void>(const std::string& queue)> before_enqueue;
  // Queues whose next enqueue fails once with Unavailable.
  std::set<std::string> fail_once;
  std::shared_ptr<MemoryQueue> inner =
      std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(604'800), "");

  asio::awaitable<Result<JobId>> enqueue(std::string queue, Bytes payload, EnqueueOptions options) override {
    // Runs before the job exists in the inner queue, so whatever it changes happens in the middle
    // of the pass.
    if (before_enqueue) co_await before_enqueue(queue);
    // erase returns how many names it removed, so the test for failure also uses the failure up
    // and the next enqueue to that queue goes through.
    if (fail_once.erase(queue) > 0) co_return fail(Error::unavailable("database temporarily unavailable"));
    Result<JobId> r = co_await inner->enqueue(std::move(queue), std::move(payload), std::move(options));
    co_return r;
  }
  asio::awaitable<Result<std::optional<Job>>> dequeue(std::string queue, DequeueOptions options) override {
    return inner->dequeue(std::move(queue), options);
  }
  asio::awaitable<Status> ack(Job job) override { return inner->ack(std::move(job)); }
  asio::awaitable<Status> nack(Job job, std::optional<Duration> r) override { return inner->nack(std::move(job), r); }
  asio::awaitable<Status> heartbeat(Job job) override { return inner->heartbeat(std::move(job)); }
  asio::awaitable<Result<QueueDepth>> depth(std::string queue) override { return inner->depth(std::move(queue)); }
};

// A failed depth call also reads as 0.
std::uint64_t visible(ScriptedQueue& q, const std::string& queue) {
  auto d = test::run(q.depth(queue));
  return d ? d->visible : 0;
}

class MemoryScheduleTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedQueue> queue_ = std::make_shared<ScriptedQueue>();
  // Declared last because it is built from queue_ and clock_, and members are initialised in order
  // of declaration.
  std::shared_ptr<MemorySchedule> s_ = std::make_shared<MemorySchedule>("", queue_, clock_);
  WallTime now() const { return clock_->wall_now(); }
};

TEST_F(MemoryScheduleTest, FailedPassHoldsBackTheLaterFiresForThirtySeconds) {
  ASSERT_OK(test::run(s_->at(now() - 20s, "first", b("x"), {})));
  ASSERT_OK(test::run(s_->at(now() - 10s, "second", b("x"), {})));
  // The older fire, due 20 seconds ago, comes first and fails, so the pass ends before it reaches
  // "second", which it has already claimed.
  queue_->fail_once.insert("first");
  EXPECT_ERROR(test::run(s_->tick()), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
  // The failing schedule is free again at once; the one after it is still claimed by the failed pass.
  EXPECT_EQ(test::run(s_->tick()), 1u);
  EXPECT_EQ(visible(*queue_, "first"), 1u);
  EXPECT_EQ(visible(*queue_, "second"), 0u);
  // The claim lasts 30 seconds: at 29 the pass still finds nothing, and at 30 it is free.
  clock_->advance(29s);
  EXPECT_EQ(test::run(s_->tick()), 0u);
  clock_->advance(1s);
  EXPECT_EQ(test::run(s_->tick()), 1u);
  EXPECT_EQ(visible(*queue_, "second"), 1u);
}

TEST_F(MemoryScheduleTest, PassLeavesAScheduleRedefinedOrCancelledMeanwhileAlone) {
  ASSERT_OK(test::run(s_->cron("redefined", "* * * * *", "one", b("x"), {})));
  ASSERT_OK(test::run(s_->cron("cancelled", "* * * * *", "two", b("x"), {})));
  // The next minute is at most 60 seconds away, so 90 seconds make both schedules due whatever
  // second the clock started at.
  clock_->advance(90s);
  auto s = s_;
  // Calls back into the scheduler from inside its own tick(), which works only because the pass
  // holds no lock during an enqueue. The captured pointer stays valid across suspension because
  // the closure lives in before_enqueue, and the name refers to a parameter kept in the frame of
  // the waiting enqueue.
  queue_->before_enqueue = [s](const std::string& queue) -> asio::awaitable<void> {
    if (queue == "one") {
      Status st = co_await s->cron("redefined", "0 0 1 1 *", "three", Bytes::copy_of("y"), 9);
      EXPECT_OK(st);
    } else if (queue == "two") {
      Result<bool> removed = co_await s->cancel("cancelled");
      EXPECT_EQ(removed, true);
    }
  };
  EXPECT_EQ(test::run(s_->tick()), 2u);
  // Both fires happened; neither schedule was touched by the pass afterwards.
  EXPECT_EQ(visible(*queue_, "one"), 1u);
  EXPECT_EQ(visible(*queue_, "two"), 1u);
  auto page = test::run(s_->list(std::nullopt, 10));
  ASSERT_OK(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].name, "redefined");
  EXPECT_EQ(page->items[0].cron_expr, "0 0 1 1 *");
  EXPECT_EQ(page->items[0].queue, "three");
  // An empty last run shows that the pass did not write its result over the new definition.
  EXPECT_FALSE(page->items[0].last_run);
}

TEST_F(MemoryScheduleTest, ListsInByteOrder) {
  for (const char* name : {"a", "B", "ab", "\xC3\xA9"}) ASSERT_OK(test::run(s_->cron(name, "@daily", "q", b(""), {})));
  auto page = test::run(s_->list(std::nullopt, 10));
  ASSERT_OK(page);
  std::vector<std::string> names;
  for (const auto& i : page->items) names.push_back(i.name);
  // By bytes, B is 0x42, a is 0x61 and the accented letter starts with 0xC3, so upper case comes
  // first and non-ASCII last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "\xC3\xA9"}));
}

TEST_F(MemoryScheduleTest, FireSharesThePayloadInsteadOfCopyingIt) {
  const Bytes payload = b("shared");
  ASSERT_OK(test::run(s_->at(now() - 1s, "q", payload, {})));
  EXPECT_EQ(test::run(s_->tick()), 1u);
  auto job = test::run(queue_->dequeue("q", DequeueOptions{}));
  ASSERT_OK(job);
  ASSERT_TRUE(*job);
  // Equal bytes would not be enough here; the job must refer to the same storage as the payload
  // the test still holds.
  EXPECT_TRUE((*job)->payload.shares_with(payload));
}

TEST_F(MemoryScheduleTest, Descriptor) {
  EXPECT_EQ(s_->provider(), "memory");
  EXPECT_FALSE(s_->durable());
  EXPECT_EQ(s_->caveats(), "in-process, not durable");
}

}  // namespace
}  // namespace tovik
