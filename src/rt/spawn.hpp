#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "rt/memory_pause.hpp"
#include "rt/runtime.hpp"

namespace tovik::rt {

namespace detail {
struct OperationState {
  // Bits of `phase`.
  static constexpr std::uint8_t kStarted = 1;          // the start is queued on `io`
  static constexpr std::uint8_t kCancelRequested = 2;  // cancel() was called

  explicit OperationState(std::uint8_t initial) : phase(initial) {}
  // The context the operation runs on. Each of the runtime's contexts is run by one thread, which
  // orders the operation's steps as a strand would, without a strand's lock and allocation per
  // operation. Set before the start is queued (a batch picks its io_context when it is submitted);
  // read by cancel() only once it saw kStarted.
  asio::io_context* io = nullptr;
  // Touched only on `io`'s thread: cancellation signals are not thread-safe.
  asio::cancellation_signal signal;
  // A second emit would abort whatever the operation waits on next (a rollback, a connection
  // check-in), so the signal fires at most once. An emit that runs before the start would reach no
  // wait, so whichever of cancel() and the start sets its bit second queues the one emit: one atomic
  // word, so exactly one of them sees both bits.
  std::atomic<std::uint8_t> phase;
  // Set on `io`'s thread as the operation's body begins.
  bool entered = false;
  // Written on `io`'s thread just before on_done runs.
  std::atomic<bool> finished{false};

  // Queues the one emit of the signal on `io`, to reach the operation's first wait or a later one.
  // Handlers a context's own thread queues are held back until the handler queueing them returns, so
  // an emit queued from another thread can overtake a start the worker itself queued (a batch's):
  // an emit that finds the body not begun goes back behind it.
  // An emit lost for want of memory would leave an operation that waits to be cancelled waiting for
  // ever: the post is tried again until it is had. Never throws.
  static void emit_later(const std::shared_ptr<OperationState>& state) noexcept {
    asio::io_context& io = *state->io;
    for (MemoryPause pause;; pause.wait()) {
      try {
        asio::post(io, [state] {
          if (state->finished.load(std::memory_order_acquire)) return;
          if (!state->entered) {
            emit_later(state);
            return;
          }
          state->signal.emit(asio::cancellation_type::all);
        });
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
};

// The state of one operation whose on_done is of type OnDone. on_done is kept here, not in the
// operation's coroutine, so that an operation whose start cannot be had (no memory for its frame or
// for the spawn) still has it whole to end through. Touched by the thread that starts the operation,
// then only on `io`'s thread.
template <class OnDone>
struct OperationWith final : OperationState {
  OperationWith(std::uint8_t initial, OnDone d) : OperationState(initial), on_done(std::move(d)) {}

  // Runs on_done, once: an operation ends through it whether it ran or never started.
  template <class... Args>
  void end(Args&&... args) noexcept {
    finished.store(true, std::memory_order_release);
    (*on_done)(std::forward<Args>(args)...);
    // Whatever it captured goes now, not when the last handle to the operation does.
    on_done.reset();
  }

  std::optional<OnDone> on_done;
};

// The body every spawned operation runs in. Turns off asio's habit of throwing operation_aborted
// from the next co_await of a cancelled coroutine: a cancelled operation learns of it from its waits
// and the cancellation state, and finishes normally with its own result. on_done runs here, on the
// operation's context, once the operation's own frames are gone.
template <class T, class OnDone>
asio::awaitable<void> run_operation(asio::awaitable<T> op, std::shared_ptr<OperationWith<OnDone>> state) {
  state->entered = true;
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
    state->end(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(op));
    } catch (...) {
      error = std::current_exception();
    }
    if (value) {
      state->end(error, std::move(*value));
    } else {
      state->end(error, T{});
    }
  }
}
}  // namespace detail

// A handle to one spawned operation. Dropping it does not stop the operation.
class Operation {
 public:
  Operation() = default;
  explicit Operation(std::shared_ptr<detail::OperationState> state) : state_(std::move(state)) {}

  // Asks the operation to stop: the wait it is in (or, when it was just spawned, its first wait)
  // ends with asio::error::operation_aborted and its cancellation state reads cancelled; what it
  // returns then is up to the operation. Waits that do not listen for cancellation (run_blocking)
  // are not interrupted; the operation sees the cancellation state when it resumes. Only the first
  // call has an effect; safe from any thread, before or after the operation finished.
  void cancel() const {
    if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
    const std::uint8_t before = state_->phase.fetch_or(detail::OperationState::kCancelRequested);
    if (before & detail::OperationState::kCancelRequested) return;
    // Not started yet (a SpawnBatch not submitted): the start queues the emit behind itself.
    if (before & detail::OperationState::kStarted) detail::OperationState::emit_later(state_);
  }
  // True once on_done is running or has run.
  bool finished() const noexcept { return state_ && state_->finished.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::OperationState> state_;
};

namespace detail {
// Queues the operation's start on its context; an emit queued after this reaches the operation's first
// wait (see emit_later). Throws when out of memory; on_done is then still in `state`, unrun, unless the
// operation's body began (and so ends through it itself).
template <class T, class OnDone>
void start_operation(asio::awaitable<T> op, const std::shared_ptr<OperationWith<OnDone>>& state) {
  auto slot = state->signal.slot();
  asio::co_spawn(state->io->get_executor(), run_operation<T, OnDone>(std::move(op), state),
                 asio::bind_cancellation_slot(slot, [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 }));
}
}  // namespace detail

// Spawns `op` on `io` (one of the runtime's contexts, each run by one thread) with its own
// cancellation signal. `on_done` runs exactly once on that context when the operation ends:
// on_done(exception_ptr, T) or on_done(exception_ptr) for void. The exception is a bug that escaped
// the coroutine (then T is value-initialised); a cancelled operation is no exception. on_done must not
// throw: an exception from it ends the process. It is not called for an operation that never finishes.
// Throws std::bad_alloc, and never calls on_done, where the operation cannot be started for want of
// memory.
template <class T, class OnDone>
Operation spawn_on(asio::io_context& io, asio::awaitable<T> op, OnDone on_done) {
  auto state = std::make_shared<detail::OperationWith<OnDone>>(detail::OperationState::kStarted, std::move(on_done));
  state->io = &io;
  // Started before any cancel() can queue its emit: a cancel issued right after spawn reaches the
  // operation's first wait.
  try {
    detail::start_operation(std::move(op), state);
  } catch (...) {
    // A body that began (spawned from its own context's thread, it runs at once) ends through on_done,
    // whatever asio could not do after it: the caller must not end the operation a second time.
    if (!state->entered) throw;
  }
  return Operation(std::move(state));
}

// spawn_on the runtime's contexts in turn: what an operation with no reason to run on a particular
// thread uses.
template <class T, class OnDone>
Operation spawn(asio::awaitable<T> op, OnDone on_done) {
  return spawn_on(runtime().io(), std::move(op), std::move(on_done));
}

// What one submitter's batches found out about their operations: whether they wait (for a statement's
// result, say) after their first step. Then the submitter shares its next batches out over the workers
// itself, sparing the worker that took the batch the wake-ups of all the others. Shared with the
// workers that start the batches.
struct StartPace {
  std::atomic<bool> waiting{false};
};

// Operations gathered on one thread and started together on one io_context with one post, so the
// thread that gathers them pays for one wake-up of a worker instead of one per operation, and the
// worker starts them in turn (or shares them out, see submit). Each operation is what spawn() makes
// of it once started (its own signal, on_done exactly once); its handle works at once: cancelling an
// operation not yet started lets it start and end at its first wait, as a cancel right after spawn()
// does.
//
// Not thread-safe: one thread adds and submits. An unsubmitted batch starts nothing; submit it.
class SpawnBatch {
 public:
  SpawnBatch() = default;
  SpawnBatch(SpawnBatch&&) = default;
  SpawnBatch& operator=(SpawnBatch&&) = default;

  template <class T, class OnDone>
  Operation add(asio::awaitable<T> op, OnDone on_done) {
    auto state = std::make_shared<detail::OperationWith<OnDone>>(std::uint8_t{0}, std::move(on_done));
    starts_.push_back(std::make_unique<Start<T, OnDone>>(std::move(op), state));
    return Operation(std::move(state));
  }
  bool empty() const noexcept { return starts_.empty(); }

  // Starts every operation added, in the order added, on the worker of one io_context of the shared
  // runtime as it is now (a batch gathered before a fork starts in the child's runtime), then runs
  // `after()` once each operation took its first step: those that finish without waiting have run
  // their on_done by then. Each operation starts behind the first step of the one before it; when
  // one is left waiting after its first step (it sent a statement, say), the operations not started
  // yet are shared out over the runtime's workers in equal shares: one worker would take every send
  // and every result in turn while the others sleep. Operations that complete at once stay together,
  // and cost one wake-up. `pace` (when given) records what the batch's operations did: the
  // submitter's next batch is shared out at once, here, while they keep waiting. `after` runs on the
  // worker that finished the last share. Leaves the batch empty. Throws only when out of memory; the
  // operations not started then end at once, each as one whose body threw that, so that no caller
  // waits for an operation that never starts; `after` is not run.
  template <class After>
  void submit(After after, std::shared_ptr<StartPace> pace = nullptr) {
    submit_on(runtime().io(), std::move(after), std::move(pace));
  }
  void submit() {
    submit([] {});
  }

  // submit with `io`, one of the current runtime's contexts, taking the batch (or its first share): a
  // thread that just woke that context's worker for another operation sends the batch after it, where
  // the same wake-up serves both.
  template <class After>
  void submit_on(asio::io_context& io, After after, std::shared_ptr<StartPace> pace = nullptr) {
    if (starts_.empty()) return;
    std::vector<std::unique_ptr<StartBase>> starts = std::move(starts_);
    starts_.clear();
    std::shared_ptr<Run<After>> run;
    try {
      const bool share_out_now = pace && pace->waiting.load(std::memory_order_relaxed) && starts.size() >= 2 &&
                                 runtime().worker_count() > 1;
      // Moves the starts only once its memory was had.
      run = std::make_shared<Run<After>>(std::move(starts), std::move(after), std::move(pace));
      if (share_out_now) return run->share_out(io, 0, run->starts.size(), false);
      for (auto& s : run->starts) s->state->io = &io;
      asio::post(io, [&io, run] { run->step(io, Share{0, 0, run->starts.size(), true}); });
    } catch (...) {
      for (auto& s : run ? run->starts : starts) s->end_unstarted(std::current_exception());
      throw;
    }
  }

 private:
  struct StartBase {
    explicit StartBase(detail::OperationState* s) : state(s) {}
    virtual ~StartBase() = default;
    virtual void start() noexcept = 0;
    // Ends the operation without starting it, as one whose body threw `error`.
    virtual void end_unstarted(std::exception_ptr error) noexcept = 0;
    // The operation's state, which the start owns.
    detail::OperationState* const state;
  };
  template <class T, class OnDone>
  struct Start final : StartBase {
    Start(asio::awaitable<T> o, std::shared_ptr<detail::OperationWith<OnDone>> s)
        : StartBase(s.get()), op(std::move(o)), owned(std::move(s)) {}
    void start() noexcept override {
      try {
        detail::start_operation(std::move(op), owned);
      } catch (...) {
        // Could not start (out of memory): it ends here, as an operation whose body threw, through the
        // on_done it was added with, which the failed start left in its state.
        if (!owned->entered) end_unstarted(std::current_exception());
        return;
      }
      const std::uint8_t before = owned->phase.fetch_or(detail::OperationState::kStarted);
      if (before & detail::OperationState::kCancelRequested) detail::OperationState::emit_later(owned);
    }
    void end_unstarted(std::exception_ptr error) noexcept override {
      if constexpr (std::is_void_v<T>) {
        owned->end(std::move(error));
      } else {
        owned->end(std::move(error), T{});
      }
    }
    asio::awaitable<T> op;
    const std::shared_ptr<detail::OperationWith<OnDone>> owned;
  };

  // The operations [first, end) of a run that one worker starts in turn; `next` is the one to start.
  struct Share {
    std::size_t first;
    std::size_t next;
    std::size_t end;
    bool may_spread;  // only a batch started whole on one worker shares itself out
  };

  // A submitted batch, shared by the workers its shares run on. Each start is touched by the one
  // worker whose share holds it.
  template <class After>
  struct Run : std::enable_shared_from_this<Run<After>> {
    Run(std::vector<std::unique_ptr<StartBase>> s, After a, std::shared_ptr<StartPace> p)
        : starts(std::move(s)), after(std::move(a)), pace(std::move(p)) {}

    // On `io`'s thread. The first steps of the share's starts before `next` have run: they were
    // queued ahead of this step.
    void step(asio::io_context& io, Share share) {
      if (share.may_spread && share.next > share.first && share.end - share.next >= 2 &&
          waits(share.next - 1)) {
        if (pace) pace->waiting.store(true, std::memory_order_relaxed);
        return share_out(io, share.next, share.end, true);
      }
      // A share split off waits for nothing: it starts whole, its first steps queued back to back.
      do {
        starts[share.next]->start();
        ++share.next;
      } while (!share.may_spread && share.next < share.end);
      // Where no memory can be had to queue the next step (this runs in a worker's handler, which
      // nothing may leave), the rest of the share starts here and now.
      if (share.next < share.end) {
        try {
          asio::post(io, [self = this->shared_from_this(), &io, share] { self->step(io, share); });
          return;
        } catch (...) {
          for (; share.next < share.end; ++share.next) starts[share.next]->start();
        }
      }
      try {
        // Behind the last first step, which the start queued on this io_context.
        asio::post(io, [self = this->shared_from_this(), share] { self->share_done(share); });
      } catch (...) {
        share_done(share);
      }
    }

    // Starts [from, end) in equal shares, one per worker: the first on `io` (taken here, on its
    // thread, when `here`), the others on the workers next in turn.
    void share_out(asio::io_context& io, std::size_t from, std::size_t end, bool here) {
      const std::size_t workers = runtime().worker_count();
      const std::size_t size = (end - from + workers - 1) / workers;
      // The share being split was counted already; its parts are, before any of them can end.
      shares.fetch_add((end - from + size - 1) / size - 1, std::memory_order_relaxed);
      for (std::size_t at = from; at < end; at += size) {
        const Share share{at, at, std::min(end, at + size), false};
        if (at == from && here) continue;
        asio::io_context& target = at == from ? io : runtime().io();
        for (std::size_t i = share.first; i < share.end; ++i) starts[i]->state->io = &target;
        try {
          asio::post(target, [self = this->shared_from_this(), &target, share] { self->step(target, share); });
        } catch (...) {
          // No memory to queue the share: its operations end unstarted rather than never.
          for (std::size_t i = share.first; i < share.end; ++i) starts[i]->end_unstarted(std::current_exception());
          share_done(share);
        }
      }
      if (here) step(io, Share{from, from, std::min(end, from + size), false});
    }

    void share_done(const Share& share) {
      if (pace) {
        bool any_waits = false;
        for (std::size_t i = share.first; i < share.end && !any_waits; ++i) any_waits = waits(i);
        pace->waiting.store(any_waits, std::memory_order_relaxed);
      }
      if (shares.fetch_sub(1, std::memory_order_acq_rel) == 1) after();
    }

    // Whether start `i`, whose first step has run on this thread, is waiting for something.
    bool waits(std::size_t i) const { return !starts[i]->state->finished.load(std::memory_order_relaxed); }

    std::vector<std::unique_ptr<StartBase>> starts;
    After after;
    const std::shared_ptr<StartPace> pace;
    // Shares whose first steps are still being taken.
    std::atomic<std::size_t> shares{1};
  };

  std::vector<std::unique_ptr<StartBase>> starts_;
};

}  // namespace tovik::rt
