#include "kv/memory.hpp"

#include <thread>

#include "support/kv_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::KvContract;

using namespace std::chrono_literals;

class MemoryKvHarness final : public test::KvHarness {
 public:
  std::shared_ptr<KvProvider> make(const std::string& ns) override { return std::make_shared<MemoryKv>(ns, clock_); }
  void advance(std::chrono::seconds by) override { clock_->advance(by); }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

INSTANTIATE_TEST_SUITE_P(Memory, KvContract,
                         ::testing::Values(test::KvHarnessFactory{"Memory", [] { return std::make_unique<MemoryKvHarness>(); }}),
                         test::KvHarnessName);

TEST(MemoryKv, SweepRemovesExactlyTheExpired) {
  auto clock = std::make_shared<ManualClock>();
  MemoryKv kv("", clock);
  ASSERT_OK(kv.set_now("due", Bytes::copy_of("v"), {Duration::from_secs(5), SetMode::Always}));
  ASSERT_OK(kv.set_now("later", Bytes::copy_of("v"), {Duration::from_secs(6), SetMode::Always}));
  ASSERT_OK(kv.set_now("forever", Bytes::copy_of("v"), {}));
  clock->advance(5s);
  ASSERT_OK(test::run(kv.sweep()));
  // Only a sweep-visible fact: a scan with the clock moved back would not show it, so look at mget
  // after restoring liveness is impossible; instead check what remains live and that `due` is gone
  // even from IfExists's point of view.
  EXPECT_EQ(kv.exists_now("later"), true);
  EXPECT_EQ(kv.exists_now("forever"), true);
  EXPECT_EQ(kv.exists_now("due"), false);
}

TEST(MemoryKv, ReadsShareTheStoredBytes) {
  MemoryKv kv("");
  const Bytes value = Bytes::copy_of(std::string(1000, 'x'));
  ASSERT_OK(kv.set_now("k", value, {}));
  auto got = kv.get_now("k");
  ASSERT_OK(got);
  EXPECT_TRUE((*got)->shares_with(value));
}

TEST(MemoryKv, EightThreadsOfIncrOnOneKey) {
  MemoryKv kv("");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000; ++i) ASSERT_OK(kv.incr_now("n", 1));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(kv.get_now("n").value()->str(), "800000");
}

// The library's own integer rule; PostgresKv leaves the judgement to the server, which differs on these.
TEST(MemoryKv, IncrParsesStoredTextByTheLibraryRule) {
  MemoryKv kv("");
  ASSERT_OK(kv.set_now("unicode-space", Bytes::copy_of("\xE3\x80\x80" "5\xC2\xA0"), {}));
  EXPECT_EQ(kv.incr_now("unicode-space", 1), 6);
  for (const char* bad : {"9223372036854775808", "0x10", "1_000"}) {
    SCOPED_TRACE(bad);
    ASSERT_OK(kv.set_now("bad", Bytes::copy_of(bad), {}));
    EXPECT_ERROR(kv.incr_now("bad", 1), ErrorKind::Invalid, "invalid input: value is not an integer");
    EXPECT_EQ(kv.get_now("bad").value()->str(), bad);
  }
}

TEST(MemoryKv, Descriptor) {
  MemoryKv kv("");
  EXPECT_EQ(kv.provider(), "memory");
  EXPECT_EQ(kv.primitive(), Primitive::Kv);
  EXPECT_FALSE(kv.durable());
  EXPECT_EQ(kv.caveats(), "in-process, not shared across replicas");
}

}  // namespace
}  // namespace tovik
