// The listener task's rules, driven through PostgresPubSub over a scripted listener connection, so
// that ties, failures and reconnects happen exactly when a test says.
#include <algorithm>
#include <deque>
#include <thread>

#include "pubsub/postgres.hpp"
#include "rt/waiter_queue.hpp"
#include "support/pubsub_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using test::next_payload;
using test::run;
using test::subscribe_or_fail;

// The server side of the scripted connections: what they were asked, and what they deliver.
class Wire : public std::enable_shared_from_this<Wire> {
 public:
  // Makes a notification available without waking a waiting reader: it is found by the task's next
  // look, which lets a test make a command and a notification ready at the same moment.
  void stage(std::string channel, std::string payload) {
    std::lock_guard lock(mu_);
    staged_.push_back({std::move(channel), std::move(payload)});
  }
  void deliver(std::string channel, std::string payload) {
    std::lock_guard lock(mu_);
    staged_.push_back({std::move(channel), std::move(payload)});
    readers_.wake_all([] { return true; });
  }
  // The current connection fails: its wait and every later call on it report a lost connection.
  void lose() {
    std::lock_guard lock(mu_);
    lost_ = true;
    readers_.wake_all([] { return true; });
  }
  void refuse_opens(int n, DbFailure why = DbFailure::io(IoErrorKind::ConnectionRefused)) {
    std::lock_guard lock(mu_);
    refuse_opens_ = n;
    open_failure_ = std::move(why);
  }
  void fail_next_listen(DbFailure f) {
    std::lock_guard lock(mu_);
    listen_failure_ = std::move(f);
  }
  // LISTEN waits until release_listens().
  void hold_listens() {
    std::lock_guard lock(mu_);
    hold_listens_ = true;
  }
  void release_listens() {
    std::lock_guard lock(mu_);
    hold_listens_ = false;
    held_.wake_all([] { return true; });
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // How many times the task began to wait for input.
  std::uint64_t idle_rounds() {
    std::lock_guard lock(mu_);
    return idle_rounds_;
  }
  // Waits until the task began to wait for input more than `rounds` times and waits now: it handled
  // what it was given after the count was taken.
  void settle_after(std::uint64_t rounds) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (idle_rounds_ > rounds && !readers_.empty()) return;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the listener task did not go idle";
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until the log holds `entry`.
  bool wait_for_log(const std::string& entry, std::chrono::milliseconds patience = 10s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto l = log();
      if (std::find(l.begin(), l.end(), entry) != l.end()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  pubsub::ListenerOpener opener();

 private:
  friend class ScriptedListener;
  std::mutex mu_;
  // guarded by mu_
  std::vector<std::string> log_;
  std::deque<pubsub::Notification> staged_;
  bool lost_ = false;
  int refuse_opens_ = 0;
  DbFailure open_failure_ = DbFailure::io(IoErrorKind::ConnectionRefused);
  std::optional<DbFailure> listen_failure_;
  bool hold_listens_ = false;
  std::uint64_t idle_rounds_ = 0;
  rt::WaiterQueue<bool> readers_;
  rt::WaiterQueue<bool> held_;
};

class ScriptedListener final : public pubsub::ListenerConnection {
 public:
  explicit ScriptedListener(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  ~ScriptedListener() override {
    std::lock_guard lock(wire_->mu_);
    wire_->log_.push_back("released");
  }

  asio::awaitable<DbStatus> listen(std::string channel) override {
    for (;;) {
      rt::WaiterQueue<bool>::Place place;
      {
        std::lock_guard lock(wire_->mu_);
        if (wire_->hold_listens_) {
          place = wire_->held_.push();
        } else {
          if (wire_->lost_) co_return db_fail(DbFailure::io(IoErrorKind::ConnectionReset));
          if (auto f = std::exchange(wire_->listen_failure_, std::nullopt)) co_return db_fail(std::move(*f));
          wire_->log_.push_back("LISTEN " + channel);
          co_return DbStatus{};
        }
      }
      (void)co_await wire_->held_.wait(std::move(place), wire_->mu_, false, wire_);
    }
  }
  asio::awaitable<DbStatus> unlisten(std::string channel) override {
    std::lock_guard lock(wire_->mu_);
    if (wire_->lost_) co_return db_fail(DbFailure::io(IoErrorKind::ConnectionReset));
    wire_->log_.push_back("UNLISTEN " + channel);
    co_return DbStatus{};
  }
  std::optional<pubsub::Notification> take_notification() override {
    std::lock_guard lock(wire_->mu_);
    if (wire_->lost_ || wire_->staged_.empty()) return std::nullopt;
    pubsub::Notification n = std::move(wire_->staged_.front());
    wire_->staged_.pop_front();
    return n;
  }
  asio::awaitable<DbStatus> await_input() override {
    rt::WaiterQueue<bool>::Place place;
    {
      std::lock_guard lock(wire_->mu_);
      if (wire_->lost_) co_return db_fail(DbFailure::io(IoErrorKind::ConnectionReset));
      if (!wire_->staged_.empty()) co_return DbStatus{};
      ++wire_->idle_rounds_;
      place = wire_->readers_.push();
    }
    const bool woken = co_await wire_->readers_.wait(std::move(place), wire_->mu_, false, wire_);
    if (!woken) co_return db_fail(DbFailure::other("operation cancelled"));
    std::lock_guard lock(wire_->mu_);
    if (wire_->lost_) co_return db_fail(DbFailure::io(IoErrorKind::ConnectionReset));
    co_return DbStatus{};
  }

 private:
  std::shared_ptr<Wire> wire_;
};

pubsub::ListenerOpener Wire::opener() {
  return [wire = shared_from_this()]() -> asio::awaitable<DbResult<std::unique_ptr<pubsub::ListenerConnection>>> {
    std::lock_guard lock(wire->mu_);
    if (wire->refuse_opens_ > 0) {
      --wire->refuse_opens_;
      wire->log_.push_back("open refused");
      co_return db_fail(wire->open_failure_);
    }
    wire->lost_ = false;
    wire->log_.push_back("open");
    co_return std::unique_ptr<pubsub::ListenerConnection>(std::make_unique<ScriptedListener>(wire));
  };
}

class ListenerTask : public ::testing::Test {
 protected:
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  // No pool: these tests never publish, which is all the pool serves.
  std::shared_ptr<PostgresPubSub> ps_ = std::make_shared<PostgresPubSub>(wire_->opener(), "", DbPool());

  std::string channel(const std::string& topic) { return ps_->channel(topic).value(); }
};

TEST_F(ListenerTask, ACommandIsTakenBeforeANotificationReadyAtTheSameTime) {
  auto first = subscribe_or_fail(*ps_, "t");
  wire_->settle_after(0);
  // Both ready at once: if the notification went first, the second subscriber would miss it.
  wire_->stage(channel("t"), "tie");
  auto second = subscribe_or_fail(*ps_, "t");
  EXPECT_EQ(next_payload(second), "tie");
  EXPECT_EQ(next_payload(first), "tie");
}

TEST_F(ListenerTask, OneListenPerChannelAndUnlistenWhenTheLastSubscriberLeaves) {
  const std::string c = channel("t");
  std::optional<SubscriptionStream> a(subscribe_or_fail(*ps_, "t"));
  std::optional<SubscriptionStream> b(subscribe_or_fail(*ps_, "t"));
  auto rounds = wire_->idle_rounds();
  a.reset();
  wire_->settle_after(rounds);
  EXPECT_EQ(wire_->log(), (std::vector<std::string>{"open", "LISTEN " + c})) << "another subscriber still reads";
  rounds = wire_->idle_rounds();
  b.reset();
  wire_->settle_after(rounds);
  EXPECT_EQ(wire_->log(), (std::vector<std::string>{"open", "LISTEN " + c, "UNLISTEN " + c}));
  auto again = subscribe_or_fail(*ps_, "t");
  EXPECT_EQ(wire_->log().back(), "LISTEN " + c);
  wire_->deliver(c, "back");
  EXPECT_EQ(next_payload(again), "back");
}

TEST_F(ListenerTask, ASubscribeAbandonedDuringItsListenIsCleanedUpByTheNextNotification) {
  const std::string c = channel("t");
  auto other = subscribe_or_fail(*ps_, "other");
  wire_->hold_listens();
  auto pending = test::start(ps_->subscribe("t"));
  ASSERT_EQ(pending.result.wait_for(200ms), std::future_status::timeout);
  pending.op.cancel();
  ASSERT_EQ(pending.result.wait_for(10s), std::future_status::ready) << "the waiting subscribe ends when cancelled";
  EXPECT_FALSE(pending.result.get().has_value());
  const auto rounds = wire_->idle_rounds();
  wire_->release_listens();
  wire_->settle_after(rounds);
  EXPECT_EQ(wire_->log().back(), "LISTEN " + c) << "the channel stays listened, with nobody reading it";
  wire_->deliver(c, "to nobody");
  EXPECT_TRUE(wire_->wait_for_log("UNLISTEN " + c));
  wire_->deliver(channel("other"), "still served");
  EXPECT_EQ(next_payload(other), "still served");
}

// The connection fails: the task opens a new one (retrying after a refusal), listens again on every
// channel, and only then answers the subscribe that came meanwhile; streams carry on untouched.
TEST_F(ListenerTask, ReconnectListensAgainBeforeTakingTheNextCommand) {
  const std::string c1 = channel("one"), c2 = channel("two"), c3 = channel("three"), c4 = channel("four");
  auto one = subscribe_or_fail(*ps_, "one");
  auto two = subscribe_or_fail(*ps_, "two");
  wire_->settle_after(0);
  wire_->refuse_opens(1);
  wire_->lose();
  ASSERT_TRUE(wire_->wait_for_log("open refused"));
  auto during = test::start(ps_->subscribe("three"));
  auto given_up = test::start(ps_->subscribe("four"));
  EXPECT_EQ(during.result.wait_for(300ms), std::future_status::timeout) << "answered only after the reconnect";
  given_up.op.cancel();
  ASSERT_EQ(given_up.result.wait_for(10s), std::future_status::ready) << "cancellable while it waits";

  ASSERT_EQ(during.result.wait_for(10s), std::future_status::ready);
  auto three = during.result.get();
  ASSERT_OK(three);
  auto log = wire_->log();
  ASSERT_GE(log.size(), 8u);
  const std::vector<std::string> head(log.begin(), log.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"open", "LISTEN " + c1, "LISTEN " + c2, "open refused"}));
  EXPECT_EQ(log[4], "open");
  std::vector<std::string> relisten = {log[5], log[6]};
  std::sort(relisten.begin(), relisten.end());
  std::vector<std::string> want = {"LISTEN " + c1, "LISTEN " + c2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(relisten, want);
  EXPECT_EQ(log[7], "released") << "the old connection goes once the new one listens";
  EXPECT_EQ(std::count(log.begin(), log.end(), "LISTEN " + c3), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "LISTEN " + c4), 0) << "nobody waits for that answer any more";

  wire_->deliver(c1, "a");
  wire_->deliver(c2, "b");
  wire_->deliver(c3, "c");
  EXPECT_EQ(next_payload(one), "a");
  EXPECT_EQ(next_payload(two), "b");
  EXPECT_EQ(next_payload(*three), "c");
}

// The machine refuses the reconnect a thread, for as long as it likes: a subscribe made meanwhile
// learns it by name instead of waiting that long, and streams go on once a reconnect is allowed.
TEST_F(ListenerTask, ASubscribeWaitingForAReconnectTheMachineRefusesFailsWithTheRefusal) {
  const rt::StartFailure refusal("a thread", EAGAIN);
  auto one = subscribe_or_fail(*ps_, "one");
  wire_->settle_after(0);
  wire_->refuse_opens(1'000'000, DbFailure::refused(refusal));
  wire_->lose();
  ASSERT_TRUE(wire_->wait_for_log("open refused"));
  auto during = test::start(ps_->subscribe("two"));
  ASSERT_EQ(during.result.wait_for(10s), std::future_status::ready) << "answered while the refusals last";
  EXPECT_ERROR(during.result.get(), ErrorKind::Unavailable, "backend unavailable: " + refusal.message());

  const auto rounds = wire_->idle_rounds();
  wire_->refuse_opens(0);
  wire_->settle_after(rounds);
  const auto log = wire_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "LISTEN " + channel("two")), 0);
  wire_->deliver(channel("one"), "back");
  EXPECT_EQ(next_payload(one), "back");
}

TEST_F(ListenerTask, ReconnectingStopsOnceNobodyCanUseTheConnection) {
  auto sub = subscribe_or_fail(*ps_, "t");
  wire_->settle_after(0);
  wire_->refuse_opens(1'000'000);
  wire_->lose();
  ASSERT_TRUE(wire_->wait_for_log("open refused"));
  { auto gone = std::move(sub); }
  ps_.reset();
  EXPECT_TRUE(wire_->wait_for_log("released", 5s)) << "the task ended and gave its connection up";
}

TEST_F(ListenerTask, FailuresToOpenOrListenAreTheSubscribersAndChangeNothing) {
  wire_->refuse_opens(1);
  EXPECT_ERROR(run(ps_->subscribe("t")), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
  EXPECT_EQ(wire_->log(), std::vector<std::string>{"open refused"});

  wire_->fail_next_listen(DbFailure::server("42501", "permission denied"));
  EXPECT_ERROR(run(ps_->subscribe("t")), ErrorKind::Backend, "backend error: database error");
  wire_->fail_next_listen(DbFailure::server("57P03", "the database system is not yet accepting connections"));
  EXPECT_ERROR(run(ps_->subscribe("t")), ErrorKind::Unavailable, "backend unavailable: database temporarily unavailable");
  auto sub = subscribe_or_fail(*ps_, "t");
  EXPECT_EQ(wire_->log(), (std::vector<std::string>{"open refused", "open", "LISTEN " + channel("t")}))
      << "a failed LISTEN starts no reconnect";
  wire_->deliver(channel("t"), "x");
  EXPECT_EQ(next_payload(sub), "x");
}

TEST_F(ListenerTask, ConcurrentFirstSubscribesOpenOneConnection) {
  std::vector<test::Running<Result<SubscriptionStream>>> subs;
  for (int i = 0; i < 16; ++i) subs.push_back(test::start(ps_->subscribe("t" + std::to_string(i % 4))));
  std::vector<SubscriptionStream> streams;
  for (auto& s : subs) {
    ASSERT_EQ(s.result.wait_for(10s), std::future_status::ready);
    auto r = s.result.get();
    ASSERT_OK(r);
    streams.push_back(std::move(*r));
  }
  const auto log = wire_->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "open"), 1);
  EXPECT_EQ(log.size(), 5u) << "one open and one LISTEN per channel";
}

}  // namespace
}  // namespace tovik
