#include "pubsub/memory.hpp"

#include "support/pubsub_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::next_payload;
using test::PubSubContract;
using test::run;
using test::subscribe_or_fail;

class MemoryPubSubHarness final : public test::PubSubHarness {
 public:
  std::shared_ptr<PubSubProvider> make(const std::string& ns) override { return std::make_shared<MemoryPubSub>(ns); }
  bool starts_exactly() const override { return true; }
};

INSTANTIATE_TEST_SUITE_P(Memory, PubSubContract,
                         ::testing::Values(test::PubSubHarnessFactory{
                             "Memory", [] { return std::make_unique<MemoryPubSubHarness>(); }}),
                         test::PubSubHarnessName);

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

TEST(MemoryPubSub, ChannelsWithoutSubscribersGoAtTheNextPublishOrSweep) {
  MemoryPubSub ps("");
  auto kept = subscribe_or_fail(ps, "kept");
  {
    auto a = subscribe_or_fail(ps, "swept");
    auto c = subscribe_or_fail(ps, "published");
  }
  EXPECT_EQ(ps.channel_count(), 3u) << "leaving does not remove the channel by itself";
  ASSERT_OK(run(ps.publish("published", b("to nobody"))));
  EXPECT_EQ(ps.channel_count(), 2u);
  ASSERT_OK(run(ps.publish("never-subscribed", b("dropped"))));
  EXPECT_EQ(ps.channel_count(), 2u) << "publishing creates no channel";
  ASSERT_OK(run(ps.sweep()));
  EXPECT_EQ(ps.channel_count(), 1u);
  ASSERT_OK(run(ps.publish("kept", b("still here"))));
  EXPECT_EQ(next_payload(kept), "still here");
}

TEST(MemoryPubSub, SubscribersShareOnePayloadObject) {
  MemoryPubSub ps("");
  auto one = subscribe_or_fail(ps, "t");
  auto two = subscribe_or_fail(ps, "t");
  ASSERT_OK(run(ps.publish("t", b("shared"))));
  StreamEvent x = run(one.next());
  StreamEvent y = run(two.next());
  ASSERT_EQ(x.kind, StreamEvent::Kind::Payload);
  ASSERT_EQ(y.kind, StreamEvent::Kind::Payload);
  EXPECT_TRUE(x.payload.shares_with(y.payload));
}

TEST(MemoryPubSub, StreamsEndWhenTheProviderGoesAfterWhatTheyHold) {
  auto ps = std::make_shared<MemoryPubSub>("");
  auto sub = subscribe_or_fail(*ps, "t");
  auto waiting_sub = subscribe_or_fail(*ps, "t");
  ASSERT_OK(run(ps->publish("t", b("last"))));
  EXPECT_EQ(next_payload(waiting_sub), "last");
  auto waiting = test::start(waiting_sub.next());
  ps.reset();
  ASSERT_EQ(waiting.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get().kind, StreamEvent::Kind::Ended);
  EXPECT_TRUE(waiting_sub.ended());

  EXPECT_EQ(next_payload(sub), "last");
  for (int i = 0; i < 2; ++i) {
    bool ended = false;
    EXPECT_EQ(next_payload(sub, 5s, &ended), std::nullopt);
    EXPECT_TRUE(ended) << "an ended stream keeps reporting its end";
  }
}

TEST(MemoryPubSub, TheAlwaysEmptyStreamEndsOnEveryRead) {
  SubscriptionStream empty;
  EXPECT_TRUE(empty.ended());
  for (int i = 0; i < 3; ++i) {
    bool ended = false;
    EXPECT_EQ(next_payload(empty, 5s, &ended), std::nullopt);
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace tovik
