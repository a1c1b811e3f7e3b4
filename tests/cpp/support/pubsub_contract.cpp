/*
 * Holds the behaviour tests that a pub/sub provider has to pass, run against the harness that the
 * test parameter makes. SetUp builds a new harness for each test, and provider() draws one or more
 * providers from it, so that one can publish what another must or must not see. The free helpers
 * turn a stream's asynchronous read into a blocking call with a time limit. Many tests finish with
 * a short quiet read, which shows that nothing extra was delivered.
 */
#include "support/pubsub_contract.hpp"

#include <vector>

#include "support/test_support.hpp"

namespace tovik::test {

// Without this, GoogleTest fails a binary that links the suite but does not instantiate it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PubSubContract);

void PubSubContract::SetUp() { harness_ = GetParam().make(); }

std::shared_ptr<PubSubProvider> PubSubContract::provider(const std::string& ns) {
  auto p = harness_->make(ns);
  // Throwing ends the test body at once, and GoogleTest reports it as a failure, so tests can use
  // the returned pointer without a check.
  if (!p) throw std::runtime_error("harness gave no provider");
  return p;
}

std::optional<std::string> next_payload(SubscriptionStream& stream, std::chrono::milliseconds patience, bool* ended) {
  if (ended) *ended = false;
  auto read = start(stream.next());
  if (read.result.wait_for(patience) != std::future_status::ready) {
    // A payload can arrive just as the patience runs out, so the result is still inspected after
    // the cancel and a late payload is returned, not lost. On this path `ended` stays false,
    // whatever the late event was.
    read.op.cancel();
    // The read must be over before the stream can be touched again.
    if (read.result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::abort();
    const StreamEvent late = read.result.get();
    if (late.kind == StreamEvent::Kind::Payload) return late.payload.str();
    return std::nullopt;
  }
  const StreamEvent event = read.result.get();
  if (event.kind == StreamEvent::Kind::Payload) return event.payload.str();
  if (ended) *ended = event.kind == StreamEvent::Kind::Ended;
  return std::nullopt;
}

std::optional<std::string> next_payload_after(SubscriptionStream& stream, const std::string& earlier) {
  auto p = next_payload(stream);
  // Passes over one copy at most: a second delivery of `earlier` is returned and fails the
  // caller's comparison. A nullopt compares unequal and is returned without another wait.
  if (p == earlier) p = next_payload(stream);
  return p;
}

SubscriptionStream subscribe_or_fail(PubSubProvider& provider, const std::string& topic) {
  auto sub = run(provider.subscribe(topic));
  if (!sub) {
    ADD_FAILURE() << "subscribe(" << topic << ") failed: " << sub.error();
    return SubscriptionStream();
  }
  return std::move(*sub);
}

namespace {

using namespace std::chrono_literals;

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

// A read that must find nothing: short, since a passing run always waits it out.
constexpr auto kQuiet = 300ms;

TEST_P(PubSubContract, TopicAndPayloadRules) {
  auto ps = provider();
  const std::string kEmpty = "invalid input: pubsub topic must not be empty";
  const std::string kLong = "invalid input: pubsub topic exceeds 256 bytes";
  struct TopicCase {
    const char* what;
    std::string topic;
    std::optional<std::string> error;
  };
  // 100 characters of three bytes make 300 bytes, over the limit of 256, so a check that counted
  // characters would wrongly accept this topic.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  // The last topic is given its length of 6, because a plain literal would stop at the NUL and
  // lose the colon and the 0xff byte after it.
  const std::vector<TopicCase> topics = {
      {"empty", "", kEmpty},
      {"256 bytes", std::string(256, 't'), std::nullopt},
      {"257 bytes", std::string(257, 't'), kLong},
      {"100 three-byte characters", euros, kLong},
      {"any content", std::string("a b\0:\xff", 6), std::nullopt},
  };
  for (const auto& c : topics) {
    SCOPED_TRACE(c.what);
    // The same topic goes through all three entry points, which must agree on the verdict and on
    // the exact message.
    auto ch = ps->channel(c.topic);
    auto pub = run(ps->publish(c.topic, b("x")));
    auto sub = run(ps->subscribe(c.topic));
    if (c.error) {
      EXPECT_ERROR(ch, ErrorKind::Invalid, *c.error);
      EXPECT_ERROR(pub, ErrorKind::Invalid, *c.error);
      EXPECT_ERROR(sub, ErrorKind::Invalid, *c.error);
    } else {
      EXPECT_OK(ch);
      EXPECT_OK(pub);
      EXPECT_OK(sub);
    }
  }

  struct PayloadCase {
    const char* what;
    std::string payload;
    std::optional<std::pair<ErrorKind, std::string>> error;
  };
  // Breaks both rules at once, being one byte too long and starting with a byte that UTF-8 never
  // uses, so the kind of error tells which check ran first.
  std::string long_invalid(7001, 'x');
  long_invalid[0] = '\xff';
  const std::string kUtf8 = "invalid input: pubsub payload must be valid UTF-8 (NOTIFY payloads are text)";
  const std::vector<PayloadCase> payloads = {
      {"empty", "", std::nullopt},
      {"7000 bytes", std::string(7000, 'p'), std::nullopt},
      {"7001 bytes", std::string(7001, 'p'),
       std::pair{ErrorKind::Limit, "limit exceeded: pubsub payload is 7001 bytes; max is 7000"}},
      {"7001 bytes, not UTF-8: the length is judged first", long_invalid,
       std::pair{ErrorKind::Limit, "limit exceeded: pubsub payload is 7001 bytes; max is 7000"}},
      {"a lone continuation byte", "ab\x80", std::pair{ErrorKind::Invalid, kUtf8}},
      {"an encoded surrogate", "\xed\xa0\x80", std::pair{ErrorKind::Invalid, kUtf8}},
      {"a truncated sequence", "\xe2\x82", std::pair{ErrorKind::Invalid, kUtf8}},
      {"multi-byte text", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", std::nullopt},
  };
  for (const auto& c : payloads) {
    SCOPED_TRACE(c.what);
    auto pub = run(ps->publish("rules", b(c.payload)));
    if (c.error) {
      EXPECT_ERROR(pub, c.error->first, c.error->second);
    } else {
      EXPECT_OK(pub);
    }
  }
  // The topic rule comes before the payload rule.
  EXPECT_ERROR(run(ps->publish("", b(std::string(7001, 'p')))), ErrorKind::Invalid, kEmpty);
}

TEST_P(PubSubContract, ChannelNamesFollowTheNamespacedTopic) {
  auto plain = provider();
  auto app = provider("app");
  auto other = provider("other");
  // The 32 hex digits are the first half of the SHA-256 of "abc". With the six-character prefix
  // the name has 38 characters, within PostgreSQL's limit of 63 bytes for an identifier.
  EXPECT_EQ(plain->channel("abc"), "tovik_ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(app->channel("abc"), "tovik_e5c3daa25c4b3d3cc859ea5a16cbf1b7") << "SHA-256 of 'app:abc'";
  EXPECT_EQ(other->channel("abc"), "tovik_d840ab43ddaafe70a4045c28e986c445");
  // Two providers of one namespace must derive the same name, or separate processes could not
  // reach each other.
  EXPECT_EQ(provider("app")->channel("abc"), app->channel("abc"));
}

TEST_P(PubSubContract, EverySubscriberGetsWhatIsPublishedAfterItSubscribed) {
  auto ps = provider();
  ASSERT_OK(run(ps->publish("news", b("before anyone listened"))));
  auto first = subscribe_or_fail(*ps, "news");
  ASSERT_OK(run(ps->publish("news", b("one"))));
  // Joins while the first subscriber is already listening on the channel, so with some providers
  // "one" may still reach it; the check below allows for that through starts_exactly().
  auto second = subscribe_or_fail(*ps, "news");
  const std::string big(7000, 'z');
  for (const std::string& p : {std::string("two"), std::string(), big}) ASSERT_OK(run(ps->publish("news", b(p))));

  EXPECT_EQ(next_payload(first), "one");
  EXPECT_EQ(next_payload(first), "two");
  EXPECT_EQ(next_payload(first), "") << "an empty payload arrives as empty bytes";
  EXPECT_EQ(next_payload(first), big);
  if (starts_exactly()) {
    EXPECT_EQ(next_payload(second), "two");
  } else {
    EXPECT_EQ(next_payload_after(second, "one"), "two");
  }
  EXPECT_EQ(next_payload(second), "");
  EXPECT_EQ(next_payload(second), big);
  // Shows that the second subscriber got no payload twice.
  EXPECT_EQ(next_payload(second, kQuiet), std::nullopt);
}

TEST_P(PubSubContract, TopicsAndNamespacesDoNotCross) {
  auto ps = provider("app");
  auto elsewhere = provider("other");
  auto sub = subscribe_or_fail(*ps, "orders");
  // The two foreign payloads go out before "mine", so one that crossed over would show up in its
  // place or in the quiet read after it.
  ASSERT_OK(run(ps->publish("orders-2", b("another topic"))));
  ASSERT_OK(run(elsewhere->publish("orders", b("another namespace"))));
  ASSERT_OK(run(ps->publish("orders", b("mine"))));
  EXPECT_EQ(next_payload(sub), "mine");
  EXPECT_EQ(next_payload(sub, kQuiet), std::nullopt);
}

TEST_P(PubSubContract, ASubscriberThatReadsNothingKeepsTheLatest1024) {
  auto ps = provider();
  auto lagging = subscribe_or_fail(*ps, "flood");
  auto probe = subscribe_or_fail(*ps, "flood");
  // The probe reads each payload as it arrives, so every payload has reached the channel before the
  // next is published.
  for (int i = 1; i <= 1030; ++i) {
    ASSERT_OK(run(ps->publish("flood", b(std::to_string(i)))));
    ASSERT_EQ(next_payload(probe), std::to_string(i));
  }
  // Of 1030 payloads the latest 1024 are kept, so the first 1030 - 1024 = 6 are gone and reading
  // resumes at 7. The loss is silent: an event of another kind in between would come back as
  // nullopt and fail the comparison.
  for (int i = 7; i <= 1030; ++i) ASSERT_EQ(next_payload(lagging), std::to_string(i));
  // A stream that has lost payloads is still live and goes on with new ones.
  ASSERT_OK(run(ps->publish("flood", b("after"))));
  EXPECT_EQ(next_payload(lagging), "after");
}

TEST_P(PubSubContract, ADroppedStreamStopsAndALaterSubscribeStartsAfresh) {
  auto ps = provider();
  auto stays = subscribe_or_fail(*ps, "t");
  {
    // The end of this scope destroys the stream, which is how a subscriber leaves; the other
    // stream on the topic must not be affected.
    auto leaves = subscribe_or_fail(*ps, "t");
    ASSERT_OK(run(ps->publish("t", b("1"))));
    EXPECT_EQ(next_payload(leaves), "1");
  }
  ASSERT_OK(run(ps->publish("t", b("2"))));
  EXPECT_EQ(next_payload(stays), "1");
  EXPECT_EQ(next_payload(stays), "2");
  {
    auto only = subscribe_or_fail(*ps, "solo");
  }
  // The channel's only subscriber left: publishing still succeeds, and a new subscriber starts clean.
  ASSERT_OK(run(ps->publish("solo", b("nobody"))));
  auto back = subscribe_or_fail(*ps, "solo");
  ASSERT_OK(run(ps->publish("solo", b("again"))));
  // "nobody" was published before this subscribe, so a provider that does not start exactly may
  // deliver it first.
  if (starts_exactly()) {
    EXPECT_EQ(next_payload(back), "again");
  } else {
    EXPECT_EQ(next_payload_after(back, "nobody"), "again");
  }
}

TEST_P(PubSubContract, ACancelledReadTakesNothing) {
  auto ps = provider();
  auto sub = subscribe_or_fail(*ps, "quiet");
  // This read is cancelled after waiting a while, the next one right after it starts. Neither may
  // end the stream or swallow the payload that follows.
  EXPECT_EQ(next_payload(sub, kQuiet), std::nullopt);
  auto pending = start(sub.next());
  pending.op.cancel();
  ASSERT_EQ(pending.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.result.get().kind, StreamEvent::Kind::Cancelled);
  EXPECT_FALSE(sub.ended());
  ASSERT_OK(run(ps->publish("quiet", b("kept"))));
  EXPECT_EQ(next_payload(sub), "kept");
}

}  // namespace
}  // namespace tovik::test
