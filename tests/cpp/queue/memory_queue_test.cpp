/*
 * Runs the shared queue contract against the in-memory queue on a manually moved clock, then tests
 * the queue directly. The harness hands out one queue per namespace, all on the same clock, so
 * advancing time reaches each of them. The direct tests cover the descriptor, several threads
 * producing and consuming at once, and many dequeues waiting for one job.
 */
#include "queue/memory.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "support/queue_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::QueueContract;

class MemoryQueueHarness final : public test::QueueHarness {
 public:
  std::shared_ptr<QueueProvider> make(const test::QueueSettings& s) override {
    // The namespace is a constant of an instance, so each namespace gets one instance of its own, made
    // once; all of them run on the harness's one clock.
    auto& q = by_ns_[s.ns];
    // Only the first call for a namespace applies its dedup_window and retention; later calls get
    // the existing queue with its jobs, whatever settings they pass.
    if (!q) q = std::make_shared<MemoryQueue>(s.dedup_window, s.retention, s.ns, clock_);
    return q;
  }
  std::shared_ptr<BackendDescriptor> descriptor_of(const std::shared_ptr<QueueProvider>& q) override {
    return std::dynamic_pointer_cast<BackendDescriptor>(q);
  }
  void advance(std::chrono::milliseconds by) override { clock_->advance(by); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::map<std::string, std::shared_ptr<MemoryQueue>> by_ns_;
};

INSTANTIATE_TEST_SUITE_P(Memory, QueueContract,
                         ::testing::Values(test::QueueHarnessFactory{
                             "Memory", [] { return std::make_unique<MemoryQueueHarness>(); }}),
                         test::QueueHarnessName);

TEST(MemoryQueue, Descriptor) {
  MemoryQueue q(Duration::from_secs(300), Duration::from_secs(60), "");
  EXPECT_EQ(q.provider(), "memory");
  EXPECT_EQ(q.primitive(), Primitive::Queue);
  EXPECT_FALSE(q.durable());
  EXPECT_EQ(q.caveats(), "in-process, not durable");
}

TEST(MemoryQueue, ConcurrentProducersAndConsumersAckEachJobOnce) {
  constexpr int kJobs = 20'000;
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  auto q = std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(60), "");
  std::vector<std::atomic<int>> acked(kJobs);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Striding by kProducers splits the numbers without overlap: producer 1 enqueues 1, 5, 9 and
      // so on, so each number is enqueued once.
      for (int i = p; i < kJobs; i += kProducers) ASSERT_OK(q->enqueue_now("work", Bytes(std::to_string(i)), {}));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (total.load() < kJobs) {
        // The short wait lets a consumer get back to checking total once the queue has run dry.
        // The 60 s lease has to outlast the processing, or a job could be delivered again.
        auto job = test::run(q->dequeue("work", DequeueOptions{Duration::from_millis(50), Duration::from_secs(60)}));
        ASSERT_OK(job);
        if (!*job) continue;
        acked[static_cast<std::size_t>(std::stoi((*job)->payload.str()))]++;
        ASSERT_OK(q->ack_now(**job));
        // Counted after the ack, so once total reaches kJobs no lease is left and the final depth
        // can be all zeros.
        total++;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(acked[static_cast<std::size_t>(i)].load(), 1) << "job " << i;
  EXPECT_EQ(q->depth_now("work").value(), (QueueDepth{0, 0, 0}));
}

TEST(MemoryQueue, OneOfManyWaitingDequeuersTakesANewJobWithinAPoll) {
  auto q = std::make_shared<MemoryQueue>(Duration::from_secs(300), Duration::from_secs(60), "");
  std::vector<test::Running<Result<std::optional<Job>>>> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(test::start(q->dequeue("q", DequeueOptions{Duration::from_secs(5), Duration::from_secs(30)})));
  }
  // Gives the dequeues time to find the queue empty and start waiting before the job arrives.
  std::this_thread::sleep_for(300ms);
  const auto enqueued_at = std::chrono::steady_clock::now();
  ASSERT_OK(q->enqueue_now("q", Bytes::copy_of("x"), {}));
  // Taken by a later poll of some waiter: the queue shows it leased within one poll interval (and a
  // margin for a loaded machine).
  while (q->depth_now("q").value().in_flight == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - enqueued_at, 2s) << "no waiter took the job";
    std::this_thread::sleep_for(5ms);
  }
  // Ends the waits without sitting out their 5 s; a cancelled dequeue must still return an ok
  // result, empty unless it took the job.
  for (auto& w : waiting) w.op.cancel();
  int delivered = 0;
  for (auto& w : waiting) {
    ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
    auto r = w.result.get();
    ASSERT_OK(r);
    if (*r) ++delivered;
  }
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace tovik
