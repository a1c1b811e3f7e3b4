#include "config_store/read_cache.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Cache = ReadCache<std::string>;
using Hit = std::optional<std::optional<std::string>>;

class ReadCacheTest : public ::testing::Test {
 protected:
  void fill(std::size_t n, const std::string& prefix) {
    for (std::size_t i = 0; i < n; ++i) {
      auto l = cache_.lookup(prefix + std::to_string(i));
      cache_.put_read(prefix + std::to_string(i), "v", l.ticket);
    }
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Cache cache_{clock_};
};

TEST_F(ReadCacheTest, FreshForThirtySecondsAbsenceIncluded) {
  EXPECT_EQ(cache_.lookup("k").hit, std::nullopt);
  cache_.put_read("k", "v", cache_.lookup("k").ticket);
  cache_.put_read("gone", std::nullopt, cache_.lookup("gone").ticket);
  clock_->advance(29s + 999ms);
  EXPECT_EQ(cache_.lookup("k").hit, Hit("v"));
  EXPECT_EQ(cache_.lookup("gone").hit, Hit(std::optional<std::string>()));
  clock_->advance(1ms);
  EXPECT_EQ(cache_.lookup("k").hit, std::nullopt);
  EXPECT_EQ(cache_.lookup("gone").hit, std::nullopt);
}

TEST_F(ReadCacheTest, FullOfFreshEntriesStartsOver) {
  fill(Cache::kCapacity, "k");
  EXPECT_EQ(cache_.size(), Cache::kCapacity);
  cache_.put_read("new", "v", cache_.lookup("new").ticket);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.lookup("new").hit, Hit("v"));
}

TEST_F(ReadCacheTest, FullCacheDropsOnlyStaleEntries) {
  fill(100, "old");
  clock_->advance(30s);
  fill(Cache::kCapacity - 100, "young");
  cache_.put_read("new", "v", cache_.lookup("new").ticket);
  EXPECT_EQ(cache_.size(), Cache::kCapacity - 100 + 1);
  EXPECT_EQ(cache_.lookup("young0").hit, Hit("v"));
}

// A read that began before this process's own write of the key, and finished after it, must not put the
// older answer over the written one.
TEST_F(ReadCacheTest, ReadStartedBeforeOwnWriteIsNotStored) {
  const auto read = cache_.lookup("k");
  const auto write = cache_.ticket();
  cache_.put_write("k", "new", write);
  cache_.put_read("k", "old", read.ticket);
  EXPECT_EQ(cache_.lookup("k").hit, Hit("new"));

  // Also when the written entry was pruned in between.
  const auto read2 = cache_.lookup("p");
  cache_.put_write("p", "new", cache_.ticket());
  clock_->advance(30s);
  fill(Cache::kCapacity, "f");
  cache_.put_read("p", "old", read2.ticket);
  EXPECT_EQ(cache_.lookup("p").hit, std::nullopt);

  // A read that began after the write is stored.
  const auto read3 = cache_.lookup("k");
  cache_.put_read("k", "newer", read3.ticket);
  EXPECT_EQ(cache_.lookup("k").hit, Hit("newer"));
}

TEST_F(ReadCacheTest, OverlappingOwnWritesLeaveNoEntry) {
  const auto first = cache_.ticket();
  const auto second = cache_.ticket();
  // Their commit order is unknown: neither answer may be served.
  cache_.put_write("k", "second", second);
  cache_.put_write("k", "first", first);
  EXPECT_EQ(cache_.lookup("k").hit, std::nullopt);
  cache_.put_read("k", "db", cache_.lookup("k").ticket);
  EXPECT_EQ(cache_.lookup("k").hit, Hit("db"));
}

}  // namespace
}  // namespace tovik
