#include "pubsub/broker.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pubsub/rules.hpp"
#include "rt/spawn.hpp"

// g++ 12 reports asio's coroutine-frame operator delete as mismatched with its operator new in some
// coroutines (a known false positive of its inliner); the two are the frame's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik::pubsub {

namespace detail {

struct ReplyState {
  std::mutex mu;
  // guarded by mu
  std::optional<SubscribeAnswer> answer;
  bool sender_done = false;    // answered, or dropped unanswered
  bool receiver_gone = false;  // the subscriber stopped waiting
  rt::WaiterQueue<bool> waiters;
};

struct QueueState {
  explicit QueueState(asio::io_context& home) : home(home) {}
  // constant after construction
  asio::io_context& home;

  std::mutex mu;
  // guarded by mu
  std::deque<BrokerCommand> commands;
  std::size_t senders = 0;
  bool task_gone = false;
  // The task, while it has nothing to do.
  rt::WaiterQueue<bool> waiters;
};

}  // namespace detail

// --- reply slot -------------------------------------------------------------------------------------

std::pair<ReplySender, ReplyReceiver> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState>();
  return {ReplySender(state), ReplyReceiver(state)};
}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { drop(); }

void ReplySender::answer(SubscribeAnswer answer) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->sender_done = true;
    if (!state_->receiver_gone) {
      state_->answer.emplace(std::move(answer));
      state_->waiters.wake_all([] { return true; });
    }
  }
  // An answer nobody waits for is released here, outside the lock.
  state_.reset();
}

bool ReplySender::abandoned() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

void ReplySender::drop() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->sender_done) {
      state_->sender_done = true;
      state_->waiters.wake_all([] { return true; });
    }
  }
  state_.reset();
}

ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::optional<SubscribeAnswer> unread;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    unread = std::move(state_->answer);
    state_->answer.reset();
  }
}

asio::awaitable<ReplyReceiver::Outcome> ReplyReceiver::wait(std::optional<SubscribeAnswer>& out) {
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Outcome::Cancelled;
    }
    rt::WaiterQueue<bool>::Place place;
    std::optional<Outcome> now;
    {
      std::lock_guard lock(state_->mu);
      if (state_->answer) {
        out = std::move(state_->answer);
        state_->answer.reset();
        now = Outcome::Answered;
      } else if (state_->sender_done) {
        now = Outcome::Dropped;
      } else {
        place = state_->waiters.push();
      }
    }
    if (now) co_return *now;
    const bool woken = co_await state_->waiters.wait(std::move(place), state_->mu, false, state_);
    if (!woken) co_return Outcome::Cancelled;
  }
}

// --- command queue ----------------------------------------------------------------------------------

CommandSender::CommandSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this != &other) {
    CommandSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

bool CommandSender::send(BrokerCommand command) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->task_gone) return false;
  state_->commands.push_back(std::move(command));
  state_->waiters.wake_all([] { return true; });
  return true;
}

asio::io_context* CommandSender::home() const noexcept { return state_ ? &state_->home : nullptr; }

void CommandSender::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->waiters.wake_all([] { return true; });
  }
  state_.reset();
}

// --- the task ---------------------------------------------------------------------------------------

namespace {

using namespace asio::experimental::awaitable_operators;

struct QueueEnd {};
struct QueueEmpty {};
using Taken = std::variant<BrokerCommand, QueueEnd, QueueEmpty>;

class Broker {
 public:
  Broker(std::unique_ptr<ListenerConnection> listener, std::shared_ptr<detail::QueueState> queue,
         ListenerOpener reopen, Duration retry_delay)
      : listener_(std::move(listener)), queue_(std::move(queue)), reopen_(std::move(reopen)),
        retry_delay_(retry_delay) {}

  // Whatever way the task ends, its channels close first (streams end after what they hold), then
  // commands still queued are dropped (a waiting subscribe learns its answer will never come) and
  // later sends fail.
  ~Broker() {
    listened_.clear();
    std::deque<BrokerCommand> unhandled;
    {
      std::lock_guard lock(queue_->mu);
      queue_->task_gone = true;
      unhandled.swap(queue_->commands);
    }
    unhandled.clear();
    listener_.reset();
  }

  asio::awaitable<void> run() {
    for (;;) {
      Taken taken = take_command();
      if (std::holds_alternative<QueueEnd>(taken)) co_return;
      if (auto* command = std::get_if<BrokerCommand>(&taken)) {
        if (auto* sub = std::get_if<SubscribeCommand>(command)) {
          co_await on_subscribe(*sub);
        } else {
          co_await on_unsubscribe(std::get<UnsubscribeCommand>(*command).channel);
        }
        continue;
      }
      if (std::optional<Notification> n = listener_->take_notification()) {
        co_await on_notification(std::move(*n));
        continue;
      }
      // Nothing is ready: wait for whichever comes first. Both waits only watch; what they wake for is
      // taken at the top of the loop, commands first.
      auto command_wait = wait_for_command();
      auto input_wait = listener_->await_input();
      auto either = std::move(command_wait) || std::move(input_wait);
      std::variant<bool, DbStatus> first = co_await std::move(either);
      if (first.index() == 1 && !std::get<1>(first)) co_await reconnect();
    }
  }

 private:
  Taken take_command() {
    std::lock_guard lock(queue_->mu);
    if (!queue_->commands.empty()) {
      BrokerCommand c = std::move(queue_->commands.front());
      queue_->commands.pop_front();
      return c;
    }
    if (queue_->senders == 0) return QueueEnd{};
    return QueueEmpty{};
  }

  bool nobody_left() {
    std::lock_guard lock(queue_->mu);
    return queue_->senders == 0;
  }

  asio::awaitable<bool> wait_for_command() {
    rt::WaiterQueue<bool>::Place place;
    {
      std::lock_guard lock(queue_->mu);
      if (!queue_->commands.empty() || queue_->senders == 0) co_return true;
      place = queue_->waiters.push();
    }
    const bool woken = co_await queue_->waiters.wait(std::move(place), queue_->mu, false, queue_);
    co_return woken;
  }

  asio::awaitable<void> on_subscribe(SubscribeCommand& command) {
    // A subscriber that stopped waiting (during a reconnect, say) would only leave a LISTEN behind.
    if (command.reply.abandoned()) co_return;
    auto it = listened_.find(command.channel);
    if (it != listened_.end()) {
      command.reply.answer(it->second.subscribe());
      co_return;
    }
    std::string channel = command.channel;
    const DbStatus listening = co_await listener_->listen(channel);
    if (!listening) {
      command.reply.answer(fail(map_db_error(listening.error())));
      co_return;
    }
    rt::BroadcastSender<Bytes> sender(kChannelCapacity);
    rt::BroadcastReceiver<Bytes> receiver = sender.subscribe();
    listened_.emplace(std::move(channel), std::move(sender));
    command.reply.answer(std::move(receiver));
  }

  asio::awaitable<void> on_unsubscribe(std::string channel) {
    auto it = listened_.find(channel);
    if (it == listened_.end() || it->second.receiver_count() != 0) co_return;
    co_await forget(std::move(channel));
  }

  asio::awaitable<void> on_notification(Notification n) {
    auto it = listened_.find(n.channel);
    if (it == listened_.end()) co_return;
    (void)it->second.send(Bytes(std::move(n.payload)));
    if (it->second.receiver_count() != 0) co_return;
    co_await forget(std::move(n.channel));
  }

  // UNLISTEN (its failure changes nothing: a late notification finds the channel gone and is dropped)
  // and removal, which closes the channel's broadcast sender.
  asio::awaitable<void> forget(std::string channel) {
    std::string name = channel;
    (void)co_await listener_->unlisten(std::move(name));
    listened_.erase(channel);
  }

  // Replaces the lost connection: open, listen again on every channel, and only then go back to the
  // commands; a failed step waits retry_delay_ and starts over with a new connection. A step the
  // machine refused (no thread for the name lookup, no descriptor for the socket) fails the subscribes
  // waiting then: the retries go on, but nothing says when the machine will allow one, and those
  // subscribes would wait as long.
  asio::awaitable<void> reconnect() {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (nobody_left()) co_return;
      auto opened = co_await reopen_();
      std::optional<DbFailure> failed;
      if (opened) {
        for (const auto& entry : listened_) {
          std::string channel = entry.first;
          DbStatus listening = co_await (*opened)->listen(std::move(channel));
          if (!listening) {
            failed = std::move(listening).error();
            break;
          }
        }
        if (!failed) {
          listener_ = std::move(*opened);
          co_return;
        }
      } else {
        failed = std::move(opened).error();
      }
      if (failed->kind() == DbFailure::Kind::Refused) refuse_waiting_subscribes(std::move(*failed));
      asio::steady_timer timer(ex, retry_delay_.to_chrono());
      auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)co_await std::move(wait);
    }
  }

  // Answers every subscribe queued now with the refusal; the other commands keep their order. Nothing
  // here may end the task, which would leave every later subscribe of the process unanswered: where no
  // memory can be had for an answer (the refusal may well be for memory), the subscribe is dropped
  // instead, which its caller hears as Unavailable. Each is taken out on its own, moved, so that the
  // queue needs no memory either.
  void refuse_waiting_subscribes(DbFailure failure) noexcept {
    std::optional<Error> why;
    try {
      why = map_db_error(std::move(failure));
    } catch (...) {
    }
    const auto is_subscribe = [](const BrokerCommand& c) { return std::holds_alternative<SubscribeCommand>(c); };
    std::size_t waiting = 0;
    {
      std::lock_guard lock(queue_->mu);
      waiting = static_cast<std::size_t>(std::count_if(queue_->commands.begin(), queue_->commands.end(), is_subscribe));
    }
    // Those queued later are behind these, and wait for the next connection as before.
    for (; waiting > 0; --waiting) {
      std::optional<SubscribeCommand> sub;
      {
        std::lock_guard lock(queue_->mu);
        auto& commands = queue_->commands;
        const auto it = std::find_if(commands.begin(), commands.end(), is_subscribe);
        if (it == commands.end()) break;
        sub.emplace(std::get<SubscribeCommand>(std::move(*it)));
        commands.erase(it);
      }
      try {
        if (why) sub->reply.answer(fail(*why));
      } catch (...) {
      }
    }
  }

  // The task's own state; only its coroutine touches it.
  std::unique_ptr<ListenerConnection> listener_;
  std::shared_ptr<detail::QueueState> queue_;
  ListenerOpener reopen_;
  const Duration retry_delay_;
  std::unordered_map<std::string, rt::BroadcastSender<Bytes>> listened_;
};

asio::awaitable<void> run_broker(std::unique_ptr<Broker> broker) { co_await broker->run(); }

}  // namespace

CommandSender start_broker(std::unique_ptr<ListenerConnection> listener, ListenerOpener reopen, Duration retry_delay) {
  asio::io_context& home = rt::runtime().io();
  auto queue = std::make_shared<detail::QueueState>(home);
  CommandSender first(queue);
  auto broker = std::make_unique<Broker>(std::move(listener), std::move(queue), std::move(reopen), retry_delay);
  // A bug escaping the task ends it like the queue's end would; nothing else is there to tell.
  (void)rt::spawn_on(home, run_broker(std::move(broker)), [](std::exception_ptr) noexcept {});
  return first;
}

}  // namespace tovik::pubsub
