#include "ratelimit/memory.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ratelimit_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::RateLimitContract;
using test::run;

class MemoryHarness final : public test::RateLimitHarness {
 public:
  std::shared_ptr<RateLimitProvider> make(const std::string& ns, bool fail_open) override {
    return std::make_shared<MemoryRateLimit>(ns, fail_open);
  }
};

INSTANTIATE_TEST_SUITE_P(Memory, RateLimitContract,
                         ::testing::Values(test::RateLimitHarnessFactory{
                             "memory", [] { return std::make_unique<MemoryHarness>(); }}),
                         test::RateLimitHarnessName);

Limit limit(std::uint32_t max, std::uint64_t per_secs, RateLimitAlgo algo = RateLimitAlgo::TokenBucket) {
  return Limit{Duration::from_secs(per_secs), max, algo};
}

TEST(MemoryRateLimit, Descriptor) {
  MemoryRateLimit rl("", false);
  EXPECT_EQ(rl.provider(), "memory");
  EXPECT_EQ(rl.primitive(), Primitive::Ratelimit);
  EXPECT_FALSE(rl.durable());
  EXPECT_EQ(rl.caveats(), "per-process buckets, not shared across processes");
}

TEST(MemoryRateLimit, ConcurrentThreadsAdmitExactlyMax) {
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    MemoryRateLimit rl("app", true);
    std::atomic<int> admitted{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          auto d = rl.check_now("api", "client", limit(100, 3600, algo));
          if (!d) ++failed; else if (d->allowed) ++admitted;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(admitted.load(), 100);
  }
}

TEST(MemoryRateLimit, TokenBucketRefillsOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  MemoryRateLimit rl("", true, clock);
  const Limit one = limit(1, 60);
  EXPECT_EQ(rl.check_now("b", "k", one), (Decision{true, 1, 0, Duration::from_secs(60), std::nullopt}));
  clock->advance(30s);
  // Half a token back: refused, and what was refilled stays.
  EXPECT_EQ(rl.check_now("b", "k", one),
            (Decision{false, 1, 0, Duration::from_secs(30), Duration::from_secs(30)}));
  clock->advance(30s);
  EXPECT_TRUE(rl.check_now("b", "k", one)->allowed);
}

TEST(MemoryRateLimit, WindowsCountFromConstruction) {
  auto clock = std::make_shared<ManualClock>();
  clock->advance(17'123ms);  // an arbitrary moment, not aligned to anything
  MemoryRateLimit rl("", true, clock);
  const Limit one = limit(1, 60, RateLimitAlgo::SlidingWindow);
  clock->advance(59s);
  auto first = rl.check_now("b", "k", one);
  EXPECT_EQ(first, (Decision{true, 1, 0, Duration::from_secs(1), std::nullopt}));
  clock->advance(999ms);
  EXPECT_FALSE(rl.check_now("b", "k", one)->allowed) << "still the first window";
  // 120 s after construction the first window is two windows back and counts nothing.
  clock->advance(60'001ms);
  EXPECT_EQ(rl.check_now("b", "k", one), (Decision{true, 1, 0, Duration::from_secs(60), std::nullopt}));
}

TEST(MemoryRateLimit, ProvidersNeverShareState) {
  MemoryRateLimit a("app", true);
  MemoryRateLimit b("app", true);
  ASSERT_TRUE(a.check_now("b", "k", limit(1, 3600))->allowed);
  EXPECT_FALSE(a.check_now("b", "k", limit(1, 3600))->allowed);
  EXPECT_TRUE(b.check_now("b", "k", limit(1, 3600))->allowed);
}

TEST(MemoryRateLimit, SweepDropsPairsIdleForADay) {
  auto clock = std::make_shared<ManualClock>();
  MemoryRateLimit rl("", true, clock);
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    const std::string bucket(rate_limit_algo_name(algo));
    ASSERT_TRUE(rl.check_now(bucket, "idle", limit(1, 60, algo))->allowed);
    ASSERT_TRUE(rl.check_now(bucket, "busy", limit(1, 60, algo))->allowed);
  }
  // The pair checked 86,399 s ago survives the sweep.
  clock->advance(86'399s);
  ASSERT_OK(run(rl.sweep()));
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    const std::string bucket(rate_limit_algo_name(algo));
    // Under a limit of one per two days the kept state still refuses; the refusal is a use of the pair.
    auto busy = rl.check_now(bucket, "busy", limit(1, 86'400 * 2, algo));
    EXPECT_FALSE(busy->allowed) << "the surviving state still counts";
  }
  clock->advance(1s);
  ASSERT_OK(run(rl.sweep()));
  for (auto algo : {RateLimitAlgo::TokenBucket, RateLimitAlgo::SlidingWindow}) {
    SCOPED_TRACE(rate_limit_algo_name(algo));
    const std::string bucket(rate_limit_algo_name(algo));
    // 86,400 s idle: gone, so a limit of one per two days admits again from a fresh state.
    EXPECT_EQ(rl.check_now(bucket, "idle", limit(5, 86'400 * 2, algo))->remaining, 4u);
    // Checked 1 s ago (a refusal): kept.
    EXPECT_FALSE(rl.check_now(bucket, "busy", limit(1, 86'400 * 2, algo))->allowed);
  }
}

// A clock read once by the next caller, which then waits with its reading until released: the caller
// that read the clock first takes the mutex last.
class HoldingClock final : public Clock {
 public:
  MonoTime mono_now() const override {
    const MonoTime reading = now_.load();
    if (hold_next_.exchange(false)) {
      held_.set_value();
      release_.get_future().wait();
    }
    return reading;
  }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }

  void set(MonoTime t) { now_.store(t); }
  // Arms the hold; the returned future is ready once a caller holds its reading.
  std::future<void> hold_next() {
    hold_next_.store(true);
    return held_.get_future();
  }
  void release() { release_.set_value(); }

 private:
  std::atomic<MonoTime> now_{MonoTime{} + 1h};
  mutable std::atomic<bool> hold_next_{false};
  mutable std::promise<void> held_;
  mutable std::promise<void> release_;
};

TEST(MemoryRateLimit, ACheckThatReadTheClockBeforeTheWindowTurnedDoesNotResetTheNewWindow) {
  auto clock = std::make_shared<HoldingClock>();
  const MonoTime origin = clock->mono_now();
  MemoryRateLimit rl("", true, clock);
  const Limit two = limit(2, 10, RateLimitAlgo::SlidingWindow);
  auto at = [&](std::chrono::milliseconds since) { clock->set(origin + since); };

  at(1s);
  ASSERT_TRUE(rl.check_now("b", "k", two)->allowed);
  ASSERT_TRUE(rl.check_now("b", "k", two)->allowed);

  // A late check reads 9.999 s (the first window), then waits.
  at(9'999ms);
  auto held = clock->hold_next();
  auto late = std::async(std::launch::async, [&] { return rl.check_now("b", "k", two); });
  held.wait();

  // Meanwhile the next window fills up: at 19.99 s the previous window hardly weighs.
  at(19'990ms);
  EXPECT_TRUE(rl.check_now("b", "k", two)->allowed);
  EXPECT_TRUE(rl.check_now("b", "k", two)->allowed);
  EXPECT_FALSE(rl.check_now("b", "k", two)->allowed);

  clock->release();
  auto decision = late.get();
  ASSERT_OK(decision);
  EXPECT_FALSE(decision->allowed) << "the late check must count against the window that is full";
  EXPECT_FALSE(rl.check_now("b", "k", two)->allowed) << "the full window's units must not be lost";
}

}  // namespace
}  // namespace tovik
