#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "error.hpp"
#include "pg/db_failure.hpp"
#include "rt/broadcast.hpp"
#include "rt/waiter_queue.hpp"
#include "util/bytes.hpp"
#include "util/duration.hpp"

// The listener task of the PostgreSQL pub/sub provider: one LISTEN connection per provider, the map of
// channels it listens on, and the fan-out of every notification to the subscribers of this process.
namespace tovik::pubsub {

struct Notification {
  std::string channel;
  std::string payload;
};

// The LISTEN connection as the listener task uses it. Owned and used by the task alone.
class ListenerConnection {
 public:
  virtual ~ListenerConnection() = default;
  // LISTEN / UNLISTEN on the channel (a quoted identifier). Notifications that arrive meanwhile stay
  // queued for take_notification. Neither restores a lost connection.
  virtual asio::awaitable<DbStatus> listen(std::string channel) = 0;
  virtual asio::awaitable<DbStatus> unlisten(std::string channel) = 0;
  // A notification that has already arrived, without waiting or reading the socket.
  virtual std::optional<Notification> take_notification() = 0;
  // Waits until the server sends more and reads it, so that take_notification finds what arrived.
  // Fails when the connection is lost (at once when it already is). Cancelling the awaiting coroutine
  // ends the wait early; nothing is lost and the connection stays usable.
  virtual asio::awaitable<DbStatus> await_input() = 0;
};

// Opens a new listener connection (from the provider's connection string alone, outside every pool).
using ListenerOpener = std::function<asio::awaitable<DbResult<std::unique_ptr<ListenerConnection>>>()>;

// The answer to one Subscribe: a receiver of the channel's broadcast channel, or the error of a failed
// LISTEN.
using SubscribeAnswer = Result<rt::BroadcastReceiver<Bytes>>;

namespace detail {
struct ReplyState;
struct QueueState;
}  // namespace detail

// The task's end of one reply slot. Answering, or dropping it unanswered, happens exactly once.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept;
  ~ReplySender();

  // Hands the answer over; when the subscriber stopped waiting the answer is released here, at once.
  void answer(SubscribeAnswer answer);
  // Whether the subscriber has stopped waiting.
  bool abandoned() const;

 private:
  void drop() noexcept;
  std::shared_ptr<detail::ReplyState> state_;
};

// The subscriber's end of one reply slot. Dropping it before the answer came makes the task release the
// answer at once.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();

  enum class Outcome : std::uint8_t { Answered, Dropped, Cancelled };
  // Waits for the answer (into `out`), for the task to drop the slot unanswered, or for the awaiting
  // coroutine's cancellation.
  asio::awaitable<Outcome> wait(std::optional<SubscribeAnswer>& out);

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

// A new reply slot's two ends.
std::pair<ReplySender, ReplyReceiver> make_reply_slot();

struct SubscribeCommand {
  std::string channel;
  ReplySender reply;
};
struct UnsubscribeCommand {
  std::string channel;
};
using BrokerCommand = std::variant<SubscribeCommand, UnsubscribeCommand>;

// One sending side of the task's command queue: unbounded, first in first out, never waits. Copies are
// further sending sides; the queue ends for the task once every sending side is gone and every queued
// command was taken.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::QueueState> state);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept = default;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  // False, dropping the command, when the task has ended.
  bool send(BrokerCommand command) const;
  // The runtime context the task runs on, where it fans notifications out: a reader of its channels
  // that runs there is woken without a hop to another thread. Null for an empty sender.
  asio::io_context* home() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void release() noexcept;
  std::shared_ptr<detail::QueueState> state_;
};

// Creates a command queue and spawns the listener task on the shared runtime with the open `listener`,
// the queue's receiving side and `reopen` for its reconnects; returns the first sending side. Nothing
// keeps a handle of the task: it runs until its queue ends.
//
// The task handles one event at a time: a queued command is always taken before a notification that
// is ready at the same moment. When its connection fails it reconnects, waiting `retry_delay` between
// attempts, listens again on every channel it listened on, and only then takes the next command; it
// gives up only once every sending side is gone, since nobody could use the connection any more. An
// attempt that the machine refused (DbFailure::Kind::Refused: no thread, no descriptor, no memory)
// answers each subscribe queued then with its error (map_db_error), so none waits for as long as the
// refusals last; the attempts go on.
CommandSender start_broker(std::unique_ptr<ListenerConnection> listener, ListenerOpener reopen,
                           Duration retry_delay = Duration::from_secs(1));

}  // namespace tovik::pubsub
