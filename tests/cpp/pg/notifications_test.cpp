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
  ASSERT_OK(run(listener->execute("LISTEN tovik_news")));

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
  ASSERT_OK(run(second->execute("LISTEN tovik_news")));
  auto lost = start(second->wait_notifications());
  const auto pid = second->backend_pid();
  ASSERT_OK(run(admin->execute("SELECT pg_terminate_backend($1)", {pid})));
  ASSERT_EQ(lost.result.wait_for(5s), std::future_status::ready);
  auto ended = lost.result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), DbFailure::Kind::Io) << ended.error().describe();
  EXPECT_TRUE(second->broken());
}

}  // namespace
}  // namespace tovik::pg
