#include "pubsub/postgres.hpp"
#include "pubsub/pg_listener.hpp"

#include <map>
#include <thread>

#include "support/capturing_recorder.hpp"
#include "support/pg_fixture.hpp"
#include "support/pubsub_contract.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::next_payload;
using test::PubSubContract;
using test::run;
using test::subscribe_or_fail;

constexpr const char* kUnavailable = "backend unavailable: database temporarily unavailable";

void require_server(std::string* url) {
  TOVIK_REQUIRE_PG_URL(found);
  *url = found;
}

class PostgresPubSubHarness final : public test::PubSubHarness {
 public:
  static std::unique_ptr<test::PubSubHarness> create() {
    std::string url;
    require_server(&url);
    if (url.empty()) return nullptr;
    auto h = std::make_unique<PostgresPubSubHarness>();
    h->db_ = test::TestDatabase::create(url);
    if (!h->db_) return nullptr;
    return h;
  }
  std::shared_ptr<PubSubProvider> make(const std::string& ns) override {
    return std::make_shared<PostgresPubSub>(db_->url(), ns, db_->pool());
  }
  bool starts_exactly() const override { return false; }

 private:
  std::unique_ptr<test::TestDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Postgres, PubSubContract,
                         ::testing::Values(test::PubSubHarnessFactory{
                             "Postgres", [] { return PostgresPubSubHarness::create(); }}),
                         test::PubSubHarnessName);

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

// `url` (key=value form, host 127.0.0.1) reaching the server through `port` instead.
std::string through_port(const std::string& url, std::uint16_t port) { return url + " port=" + std::to_string(port); }

class PostgresPubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOVIK_REQUIRE_PG_URL(url);
    db_ = test::TestDatabase::create(url);
    ASSERT_NE(db_, nullptr);
  }
  std::shared_ptr<PostgresPubSub> provider(const std::string& ns = "") {
    return std::make_shared<PostgresPubSub>(db_->url(), ns, db_->pool());
  }
  // Sessions on the test database that are not the pool's: the listener connections.
  std::int64_t listener_sessions() {
    auto rows = db_->exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name <> 'tovik'");
    return rows.empty() ? -1 : rows[0].get<std::int64_t>(0).value_or(-1);
  }
  // Waits until listener_sessions() is `want`, returning the last count seen.
  std::int64_t settle_listener_sessions(std::int64_t want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::int64_t n = listener_sessions();
      if (n == want || std::chrono::steady_clock::now() > until) return n;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Publishes `payload` every 100 ms until `stream` yields it: what is published while no connection
  // listens is lost, so a single publish could be.
  void publish_until_received(PubSubProvider& ps, const std::string& topic, SubscriptionStream& stream,
                              const std::string& payload) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_OK(run(ps.publish(topic, b(payload))));
      if (next_payload(stream, 100ms) == payload) return;
    }
    ADD_FAILURE() << "never received " << payload;
  }

  std::unique_ptr<test::TestDatabase> db_;
};

TEST_F(PostgresPubSubTest, OneListenerConnectionForManyFirstSubscribesAndNoneForPublishing) {
  auto publisher = provider();
  for (int i = 0; i < 10; ++i) ASSERT_OK(run(publisher->publish("t", b("x"))));
  EXPECT_EQ(listener_sessions(), 0) << "publishing never opens a listener";

  auto ps = provider();
  std::vector<test::Running<Result<SubscriptionStream>>> subscribing;
  for (int i = 0; i < 16; ++i) subscribing.push_back(test::start(ps->subscribe("t" + std::to_string(i % 5))));
  std::vector<SubscriptionStream> streams;
  for (auto& s : subscribing) {
    ASSERT_EQ(s.result.wait_for(20s), std::future_status::ready);
    auto stream = s.result.get();
    ASSERT_OK(stream);
    streams.push_back(std::move(*stream));
  }
  EXPECT_EQ(listener_sessions(), 1);
  ASSERT_OK(run(publisher->publish("t3", b("fan-out"))));
  for (std::size_t i = 3; i < streams.size(); i += 5) EXPECT_EQ(next_payload(streams[i]), "fan-out");
}

TEST_F(PostgresPubSubTest, ATerminatedListenerIsReplacedAndStreamsCarryOn) {
  auto ps = provider("app");
  auto sub = subscribe_or_fail(*ps, "events");
  auto other = subscribe_or_fail(*ps, "other");
  ASSERT_EQ(listener_sessions(), 1);
  db_->exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name <> 'tovik'");
  publish_until_received(*ps, "events", sub, "after the cut");
  publish_until_received(*ps, "other", other, "other after the cut");
  EXPECT_EQ(settle_listener_sessions(1), 1) << "the old connection is gone, one new one listens";
  auto late = subscribe_or_fail(*ps, "late");
  ASSERT_OK(run(ps->publish("late", b("late"))));
  EXPECT_EQ(next_payload(late), "late");
}

// The server is out of reach for a few seconds (connections refused, links cut): streams survive, a
// subscribe made meanwhile waits for the connection to come back and can be given up, and what was
// published while nobody listened never arrives.
TEST_F(PostgresPubSubTest, TheServerAwayForSecondsLosesOnlyWhatWasPublishedMeanwhile) {
  test::TcpProxy proxy(test::port_of(*test::pg_url()));
  auto publisher = provider();
  auto ps = std::make_shared<PostgresPubSub>(through_port(db_->url(), proxy.port()), "", db_->pool());
  auto sub = subscribe_or_fail(*ps, "t");
  ASSERT_EQ(listener_sessions(), 1);

  proxy.stop();
  EXPECT_EQ(settle_listener_sessions(0), 0);
  ASSERT_OK(run(publisher->publish("t", b("while away"))));
  std::this_thread::sleep_for(300ms);
  auto waiting = test::start(ps->subscribe("t2"));
  auto given_up = test::start(ps->subscribe("t3"));
  EXPECT_EQ(waiting.result.wait_for(2s), std::future_status::timeout) << "waits for the connection";
  given_up.op.cancel();
  ASSERT_EQ(given_up.result.wait_for(5s), std::future_status::ready) << "a waiting subscribe can be given up";
  std::this_thread::sleep_for(1s);

  proxy.start();
  ASSERT_EQ(waiting.result.wait_for(10s), std::future_status::ready);
  auto t2 = waiting.result.get();
  ASSERT_OK(t2);
  ASSERT_OK(run(publisher->publish("t", b("back"))));
  ASSERT_OK(run(publisher->publish("t2", b("new"))));
  EXPECT_EQ(next_payload(sub), "back") << "what was published while away is lost, not late";
  EXPECT_EQ(next_payload(*t2), "new");
  EXPECT_EQ(settle_listener_sessions(1), 1);
}

TEST_F(PostgresPubSubTest, AFirstSubscribeWithTheServerAwayFailsAndALaterOneWorks) {
  test::TcpProxy proxy(test::port_of(*test::pg_url()));
  proxy.stop();
  auto ps = std::make_shared<PostgresPubSub>(through_port(db_->url(), proxy.port()), "", db_->pool());
  EXPECT_ERROR(run(ps->subscribe("t")), ErrorKind::Unavailable, kUnavailable);
  proxy.start();
  auto sub = subscribe_or_fail(*ps, "t");
  ASSERT_OK(run(ps->publish("t", b("works"))));
  EXPECT_EQ(next_payload(sub), "works");
}

TEST_F(PostgresPubSubTest, PublishIsMeasuredAndRefusedBeforeTheDatabase) {
  test::TcpProxy proxy(test::port_of(*test::pg_url()));
  auto pool = run(connect_pool(test::pool_settings(through_port(db_->url(), proxy.port()), 1)));
  ASSERT_OK(pool);
  auto ps = std::make_shared<PostgresPubSub>(db_->url(), "", *pool);
  test::ScopedRecorder metrics;
  ASSERT_OK(run(ps->publish("t", b("ok"))));
  EXPECT_EQ(metrics.take(), test::op_metrics("pubsub", "publish", "ok"));

  proxy.stop();
  EXPECT_ERROR(run(ps->publish(std::string(257, 't'), b("x"))), ErrorKind::Invalid,
               "invalid input: pubsub topic exceeds 256 bytes");
  EXPECT_EQ(metrics.take(), test::op_metrics("pubsub", "publish", "invalid"));
  EXPECT_ERROR(run(ps->publish("t", b(std::string(7001, 'x')))), ErrorKind::Limit,
               "limit exceeded: pubsub payload is 7001 bytes; max is 7000");
  EXPECT_EQ(metrics.take(), test::op_metrics("pubsub", "publish", "limit"));
  EXPECT_ERROR(run(ps->publish("t", b("x"))), ErrorKind::Unavailable, kUnavailable);
  EXPECT_EQ(metrics.take(), test::op_metrics("pubsub", "publish", "unavailable"));

  auto sub = run(ps->subscribe("t"));
  ASSERT_OK(sub);
  EXPECT_EQ(metrics.take(), std::vector<std::string>{"tovik_ops_total{primitive=pubsub,op=subscribe,outcome=ok,} +1"});
  EXPECT_ERROR(run(ps->subscribe("")), ErrorKind::Invalid, "invalid input: pubsub topic must not be empty");
  EXPECT_TRUE(metrics.take().empty()) << "a refused subscribe counts nothing";
}

// Another OS process on the same database: each side receives what the other publishes.
TEST_F(PostgresPubSubTest, TwoProcessesReachEachOther) {
  auto ps = provider("shop");
  auto from_worker = subscribe_or_fail(*ps, "to-parent");
  test::WorkerProcess worker("PostgresPubSubWorker.DISABLED_Run", {{"TOVIK_PUBSUB_WORKER_URL", db_->url()}});
  EXPECT_EQ(next_payload(from_worker, 60s), "ready");
  ASSERT_OK(run(ps->publish("to-worker", b("hello from the parent"))));
  EXPECT_EQ(next_payload(from_worker), "got: hello from the parent");
  bool ok = false;
  const auto lines = worker.wait(&ok);
  EXPECT_TRUE(ok) << ::testing::PrintToString(lines);
}

// The worker side of TwoProcessesReachEachOther, run only in the process it starts.
TEST(PostgresPubSubWorker, DISABLED_Run) {
  const std::string url = test::worker_env("TOVIK_PUBSUB_WORKER_URL");
  ASSERT_FALSE(url.empty()) << "runs only as a worker process of TwoProcessesReachEachOther";
  auto pool = run(connect_pool(test::test_pool_settings(url, 2)));
  ASSERT_OK(pool);
  auto ps = std::make_shared<PostgresPubSub>(url, "shop", *pool);
  auto sub = subscribe_or_fail(*ps, "to-worker");
  ASSERT_OK(run(ps->publish("to-parent", b("ready"))));
  auto got = next_payload(sub, 30s);
  ASSERT_TRUE(got.has_value());
  ASSERT_OK(run(ps->publish("to-parent", b("got: " + *got))));
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// The listener's own connection fails with the password of its URL masked in the failure it keeps.
TEST(PgListenerOpen, FailuresNeverHoldThePassword) {
  struct Case {
    const char* url;
    const char* shown;  // the masked echo the failure holds
  };
  const Case cases[] = {
      {"postgres://127.0.0.1:Hunter2/x@db/app", "\"***\""},
      {"postgres://app:Hunter2%ZZ@127.0.0.1/db", "\"***\""},
      {"postgresql:app:Hunter2@127.0.0.1/db", "\"postgresql:app:***@127.0.0.1/db\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = run(pubsub::PgListener::open(c.url, Duration::from_secs(1)));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().describe().find("Hunter2"), std::string::npos) << opened.error().describe();
    EXPECT_NE(opened.error().describe().find(c.shown), std::string::npos) << opened.error().describe();
  }
}

}  // namespace
}  // namespace tovik
