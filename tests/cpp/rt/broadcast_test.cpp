/*
 * Checks what broadcast receivers get when they keep up, fall behind, join late, are cancelled or
 * lose the sender. The single-threaded tests send first and then flatten a receiver's backlog with
 * drain(), so one vector comparison covers items, lag reports and closing together. The waiting
 * tests start recv() as a coroutine and meet its result through a future. The last test runs
 * publisher threads against coroutine readers and balances items received plus items missed
 * against items sent.
 */
#include "rt/broadcast.hpp"

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "rt/block_on.hpp"
#include "rt/rt_test_util.hpp"
#include "rt/spawn.hpp"
#include "support/test_support.hpp"

namespace tovik::rt {
namespace {

using test::wait_for;
using Kind = Received<int>::Kind;

// Everything a receiver holds now: items in order, lags as negative counts, then the end marker
// (0 for Closed, nothing when it would have to wait).
std::vector<std::int64_t> drain(BroadcastReceiver<int>& rx) {
  std::vector<std::int64_t> out;
  for (;;) {
    Received<int> r = rx.try_recv();
    switch (r.kind) {
      case Kind::Item: out.push_back(r.item); break;
      case Kind::Lagged: out.push_back(-static_cast<std::int64_t>(r.missed)); break;
      case Kind::Closed: out.push_back(0); return out;
      case Kind::Empty:
      case Kind::Cancelled: return out;
    }
  }
}

// Both ends are included: range(7, 9) gives 7, 8, 9. When `from` is above `to` the result is
// empty.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(Broadcast, ALaggingReaderSkipsWhatWasOverwritten) {
  BroadcastSender<int> tx(1024);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 1030; ++i) ASSERT_TRUE(tx.send(i));
  // 1030 sends into room for 1024 overwrite the oldest six, so the lag report comes first, as -6,
  // and reading goes on at item 7.
  std::vector<std::int64_t> want = {-6};
  for (std::int64_t i : range(7, 1030)) want.push_back(i);
  EXPECT_EQ(drain(rx), want);

  // Caught up, it reads the next item like any other receiver, and falls behind again later.
  ASSERT_TRUE(tx.send(1031));
  EXPECT_EQ(drain(rx), std::vector<std::int64_t>{1031});
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(tx.send(i));
  auto again = drain(rx);
  ASSERT_FALSE(again.empty());
  // 2048 sends into 1024 places lose 1024 items. The vector then holds one lag entry plus the 1024
  // retained items, 1025 in all.
  EXPECT_EQ(again.front(), -1024);
  EXPECT_EQ(again.size(), 1025u);
}

TEST(Broadcast, ReceiversStartAtTheNextSendAndReadIndependently) {
  BroadcastSender<int> tx(4);
  EXPECT_FALSE(tx.send(1)) << "no receiver: nothing is stored";
  auto a = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  // Subscribing between the two sends is what tells the receivers apart: `b` must not see the 2
  // that `a` still has to read.
  auto b = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(drain(a), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(drain(b), (std::vector<std::int64_t>{3}));

  // Once every receiver is gone sends fail again; a new receiver revives the channel.
  { auto gone_a = std::move(a); auto gone_b = std::move(b); }
  // The moved-to receivers died with the block above, so the moved-from `a` and `b`, still in
  // scope, must not count.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(4));
  auto c = tx.subscribe();
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(drain(c), std::vector<std::int64_t>{5});
}

TEST(Broadcast, ReleasingTheSenderClosesAfterWhatIsRetained) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 8);
  auto rx = tx->subscribe();
  auto waiting_rx = tx->subscribe();
  ASSERT_TRUE(tx->send(1));
  ASSERT_TRUE(tx->send(2));
  EXPECT_EQ(drain(waiting_rx), (std::vector<std::int64_t>{1, 2}));
  // This receiver has already been drained, so its recv() finds no item and can end only through
  // the release of the sender.
  auto waiting = test::start(waiting_rx.recv());
  tx.reset();
  const Received<int> woken = wait_for(waiting.result);
  EXPECT_EQ(woken.kind, Kind::Closed) << "a waiting receiver wakes when the sender goes";
  // The other receiver never read, so it still gets both retained items before the end marker 0.
  EXPECT_EQ(drain(rx), (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(drain(rx), std::vector<std::int64_t>{0}) << "closed stays closed";
}

TEST(Broadcast, AWaitingReceiverWakesOnSendAndACancelledOneTakesNothing) {
  BroadcastSender<int> tx(8);
  auto rx = tx.subscribe();
  auto pending = test::start(rx.recv());
  ASSERT_TRUE(tx.send(7));
  const Received<int> got = wait_for(pending.result);
  EXPECT_EQ(got.kind, Kind::Item);
  EXPECT_EQ(got.item, 7);

  auto cancelled = test::start(rx.recv());
  cancelled.op.cancel();
  EXPECT_EQ(wait_for(cancelled.result).kind, Kind::Cancelled);
  ASSERT_TRUE(tx.send(8));
  EXPECT_EQ(drain(rx), std::vector<std::int64_t>{8}) << "the item sent after the cancellation is still there";

  // A cancellation that lands after the wake-up but before the item is taken takes nothing either.
  for (int i = 0; i < 200; ++i) {
    // Either side may win the race, and both outcomes are accepted as long as the item turns up
    // exactly once: in the result of recv() or in the drain after it. Both branches leave the
    // receiver empty, so the next round starts clean.
    auto racing = test::start(rx.recv());
    ASSERT_TRUE(tx.send(100 + i));
    racing.op.cancel();
    const Received<int> r = wait_for(racing.result);
    if (r.kind == Kind::Item) {
      EXPECT_EQ(r.item, 100 + i);
      EXPECT_TRUE(drain(rx).empty());
    } else {
      ASSERT_EQ(r.kind, Kind::Cancelled);
      EXPECT_EQ(drain(rx), std::vector<std::int64_t>{100 + i});
    }
  }
}

// Publishers on threads of their own, subscribers as coroutines on the runtime: each subscriber sees
// each publisher's items in the order sent, never twice, and every item it did not see is accounted
// for by a lag report.
TEST(Broadcast, ManyPublishersManySubscribersKeepOrderPerSubscriber) {
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 4;
  constexpr std::int64_t kPerPublisher = 100'000;
  BroadcastSender<std::int64_t> tx(1024);

  struct Seen {
    std::int64_t received = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  std::vector<test::Running<Seen>> readers;
  std::vector<BroadcastReceiver<std::int64_t>> receivers;
  receivers.reserve(kSubscribers);
  // Every receiver subscribes before the first publisher starts, so each one's total covers all
  // sends. The readers keep references into this vector, which must not reallocate once they run.
  for (int s = 0; s < kSubscribers; ++s) receivers.push_back(tx.subscribe());
  for (int s = 0; s < kSubscribers; ++s) {
    // The receiver is passed as a parameter because the coroutine frame keeps its parameters,
    // while captures would die with this temporary lambda at the end of the statement.
    readers.push_back(test::start([](BroadcastReceiver<std::int64_t>& rx) -> asio::awaitable<Seen> {
      Seen seen;
      std::vector<std::int64_t> last(kPublishers, -1);
      for (;;) {
        Received<std::int64_t> r = co_await rx.recv();
        if (r.kind == Received<std::int64_t>::Kind::Closed) break;
        if (r.kind == Received<std::int64_t>::Kind::Lagged) {
          seen.missed += r.missed;
          continue;
        }
        // Undoes the publisher's encoding p * 100000 + n: item 250007 is number 50007 of publisher
        // 2.
        const auto publisher = static_cast<std::size_t>(r.item / kPerPublisher);
        const std::int64_t n = r.item % kPerPublisher;
        // Gaps are fine, as a lag may have skipped items; a number equal to or below the last one
        // is a repeat or a step back. Starting from -1 lets number 0 pass.
        if (n <= last[publisher]) seen.in_order = false;
        last[publisher] = n;
        ++seen.received;
      }
      co_return seen;
    }(receivers[static_cast<std::size_t>(s)])));
  }

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&tx, p] {
      for (std::int64_t n = 0; n < kPerPublisher; ++n) {
        if (!tx.send(p * kPerPublisher + n)) std::abort();
        if (n % 512 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : publishers) t.join();
  // Replacing the sender releases the channel, which ends the readers' loops with Closed. It has
  // to follow the joins, since the publishers send through `tx` by reference.
  tx = BroadcastSender<std::int64_t>();

  for (auto& r : readers) {
    const Seen seen = wait_for(r.result);
    EXPECT_TRUE(seen.in_order);
    EXPECT_EQ(seen.received + static_cast<std::int64_t>(seen.missed), kPublishers * kPerPublisher);
    EXPECT_GT(seen.received, 0);
  }
}

}  // namespace
}  // namespace tovik::rt
