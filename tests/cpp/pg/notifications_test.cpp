#include <future>
#include <string>
#include <vector>

#include "pg/connection.hpp"
#include "pg/pg_test_helpers.hpp"
#include "support/test_support.hpp"

namespace tovik::pg {
namespace {

using namespace std::chrono_literals;
using test::run;
using test::start;

std::vector<std::string> texts(const std::vector<Connection::Notification>& received) {
  std::vector<std::string> out;
  for (const auto& n : received) out.push_back(n.channel + ":" + n.payload);
  return out;
}

// Notifications reach a listening connection whole, in the order sent, with the sender's session;
// channels it does not listen to stay out.
TEST(ConnectionNotifications, ListenerGetsWhatIsSentToItsChannelsInOrder) {
  TOVIK_REQUIRE_PG_URL(url);
  auto listener = test::open_monitor(url);
  auto sender = test::open_monitor(url);
  ASSERT_TRUE(listener && sender);
  ASSERT_OK(run(listener->execute("LISTEN tovik_news")));
  auto none = listener->take_notifications();
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto waiting = start(listener->wait_notifications());
  ASSERT_OK(run(sender->execute("NOTIFY tovik_elsewhere, 'not for us'")));
  EXPECT_EQ(waiting.result.wait_for(200ms), std::future_status::timeout) << "woken by another channel";
  // One transaction: delivered together at its commit.
  ASSERT_OK(run(sender->execute_script("NOTIFY tovik_news, 'first'; NOTIFY tovik_news, ''; "
                                       "SELECT pg_notify('tovik_news', 'third, with ''quotes''')")));
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  auto got = waiting.result.get();
  ASSERT_OK(got);
  std::vector<Connection::Notification> all = std::move(*got);
  while (all.size() < 3) {
    auto more = run(listener->wait_notifications());
    ASSERT_OK(more);
    all.insert(all.end(), more->begin(), more->end());
  }
  EXPECT_EQ(texts(all), (std::vector<std::string>{"tovik_news:first", "tovik_news:",
                                                  "tovik_news:third, with 'quotes'"}));
  for (const auto& n : all) EXPECT_EQ(n.sender_pid, sender->backend_pid());
}

TEST(ConnectionNotifications, CancelledOrLostWaitEndsWithTheConnectionClosed) {
  TOVIK_REQUIRE_PG_URL(url);
  auto listener = test::open_monitor(url);
  auto admin = test::open_monitor(url);
  ASSERT_TRUE(listener && admin);
  // A channel of its own: tests running at once against the same database notify on theirs, and a
  // notification arriving here would end the wait this test needs to stay open.
  const std::string channel = test::unique_name("tovik_quiet");
  ASSERT_OK(run(listener->execute("LISTEN " + channel)));

  auto cancelled = start(listener->wait_notifications());
  EXPECT_EQ(cancelled.result.wait_for(100ms), std::future_status::timeout);
  cancelled.op.cancel();
  ASSERT_EQ(cancelled.result.wait_for(5s), std::future_status::ready);
  auto r = cancelled.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "operation cancelled");
  EXPECT_TRUE(listener->broken());

  auto second = test::open_monitor(url);
  ASSERT_TRUE(second);
  ASSERT_OK(run(second->execute("LISTEN " + channel)));
  auto lost = start(second->wait_notifications());
  const auto pid = second->backend_pid();
  ASSERT_OK(run(admin->execute("SELECT pg_terminate_backend($1)", {pid})));
  ASSERT_EQ(lost.result.wait_for(5s), std::future_status::ready);
  auto ended = lost.result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), DbFailure::Kind::Io) << ended.error().describe();
  EXPECT_TRUE(second->broken());
}

// Waiting for readability alone can be given up and begun again: the connection stays open and what
// arrives afterwards is read whole.
TEST(ConnectionNotifications, ACancelledReadabilityWaitKeepsTheConnection) {
  TOVIK_REQUIRE_PG_URL(url);
  auto listener = test::open_monitor(url);
  auto sender = test::open_monitor(url);
  ASSERT_TRUE(listener && sender);
  // A channel of its own: tests on the same database run at once, and NOTIFY reaches every listener.
  ASSERT_OK(run(listener->execute("LISTEN tovik_readable_wait")));
  for (int i = 0; i < 3; ++i) {
    auto waiting = start(listener->wait_readable());
    EXPECT_EQ(waiting.result.wait_for(50ms), std::future_status::timeout);
    waiting.op.cancel();
    ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
    auto r = waiting.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "operation cancelled");
    EXPECT_FALSE(listener->broken());
  }
  ASSERT_OK(run(sender->execute("NOTIFY tovik_readable_wait, 'after'")));
  ASSERT_OK(run(listener->wait_readable()));
  std::vector<std::string> got;
  while (got.empty()) {
    auto read = listener->take_notifications();
    ASSERT_OK(read);
    for (const auto& t : texts(*read)) got.push_back(t);
    if (got.empty()) ASSERT_OK(run(listener->wait_readable()));
  }
  EXPECT_EQ(got, std::vector<std::string>{"tovik_readable_wait:after"});

  auto lost = start(listener->wait_readable());
  ASSERT_OK(run(sender->execute("SELECT pg_terminate_backend($1)", {listener->backend_pid()})));
  ASSERT_EQ(lost.result.wait_for(5s), std::future_status::ready);
  ASSERT_OK(lost.result.get());  // the server's goodbye is input too
  auto ended = listener->take_notifications();
  while (ended && ended->empty()) {
    auto readable = run(listener->wait_readable());
    if (!readable) {
      ended = tl::unexpected(readable.error());
      break;
    }
    ended = listener->take_notifications();
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), DbFailure::Kind::Io) << ended.error().describe();
  EXPECT_TRUE(listener->broken());
}

}  // namespace
}  // namespace tovik::pg
