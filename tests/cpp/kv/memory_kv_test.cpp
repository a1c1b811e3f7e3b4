#include "kv/memory.hpp"

#include <functional>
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
  // An expired entry is invisible, so what a sweep removed shows only when the clock is turned back
  // afterwards: an entry that was merely expired is live again, a swept one stays gone.
  auto clock = std::make_shared<ManualClock>();
  MemoryKv kv("app", clock);
  ASSERT_OK(kv.set_now("due", Bytes::copy_of("v"), {Duration::from_secs(5), SetMode::Always}));
  ASSERT_OK(kv.set_now("long-gone", Bytes::copy_of("v"), {Duration::from_secs(1), SetMode::Always}));
  ASSERT_OK(kv.set_now("later", Bytes::copy_of("v"), {Duration::from_secs(6), SetMode::Always}));
  ASSERT_OK(kv.set_now("forever", Bytes::copy_of("v"), {}));
  clock->advance(5s);  // the pass starts exactly at due's expiry instant
  ASSERT_OK(test::run(kv.sweep()));
  clock->advance(-5s);
  EXPECT_EQ(kv.exists_now("due"), false) << "expiry equal to the pass's start is removed";
  EXPECT_EQ(kv.exists_now("long-gone"), false);
  EXPECT_EQ(kv.exists_now("later"), true);
  EXPECT_EQ(kv.exists_now("forever"), true);

  // Without a sweep, turning the clock back revives an expired entry: the check above is meaningful.
  ASSERT_OK(kv.set_now("unswept", Bytes::copy_of("v"), {Duration::from_secs(1), SetMode::Always}));
  clock->advance(2s);
  EXPECT_EQ(kv.mget_now({"unswept"}).value()[0], std::nullopt);
  clock->advance(-2s);
  EXPECT_EQ(kv.exists_now("unswept"), true);
}

TEST(MemoryKv, WhichOperationsDropAnExpiredEntry) {
  // get, exists and delete remove an expired entry they meet; every other operation leaves it in
  // place. Turning the clock back afterwards shows which one it was.
  struct Case {
    const char* name;
    std::function<void(MemoryKv&)> touch;
    bool still_there;
  };
  const Case cases[] = {
      {"get", [](MemoryKv& kv) { EXPECT_EQ(kv.get_now("k").value(), std::nullopt); }, false},
      {"exists", [](MemoryKv& kv) { EXPECT_EQ(kv.exists_now("k"), false); }, false},
      {"delete", [](MemoryKv& kv) { EXPECT_EQ(kv.del_now("k"), false); }, false},
      {"mget", [](MemoryKv& kv) { EXPECT_EQ(kv.mget_now({"k"}).value()[0], std::nullopt); }, true},
      {"set IfExists", [](MemoryKv& kv) { EXPECT_EQ(kv.set_now("k", Bytes::copy_of("x"), {std::nullopt, SetMode::IfExists}), false); }, true},
      {"expire", [](MemoryKv& kv) { EXPECT_EQ(kv.expire_now("k", Duration::from_secs(9)), false); }, true},
      {"cas expecting it", [](MemoryKv& kv) { EXPECT_EQ(kv.cas_now("k", Bytes::copy_of("v"), Bytes::copy_of("x")), false); }, true},
      {"scan", [](MemoryKv& kv) { EXPECT_TRUE(kv.scan_now("", std::nullopt, 10).value().keys.empty()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    MemoryKv kv("", clock);
    ASSERT_OK(kv.set_now("k", Bytes::copy_of("v"), {Duration::from_secs(1), SetMode::Always}));
    clock->advance(1s);
    c.touch(kv);
    clock->advance(-1s);
    EXPECT_EQ(kv.exists_now("k"), c.still_there);
  }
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
