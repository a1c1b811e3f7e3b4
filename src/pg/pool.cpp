#include "pg/pool.hpp"

// g++ 12 pairs Asio's recycling frame allocator (aligned_alloc underneath) with the frame's sized
// operator delete when it inlines a coroutine's allocation, and warns about a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <mutex>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pg/connection_impl.hpp"

namespace tovik {

namespace detail {

enum class WaitEnd { Granted, TimedOut, Cancelled };

// The awaiting coroutine's completion handler, type-erased so a waiter can hold it.
struct WaitCompletion {
  virtual ~WaitCompletion() = default;
  // Resumes the waiter on its own executor, never inline. Deferred: on a runtime thread the waiter
  // runs on that same thread once the current handler (typically the releasing operation) yields,
  // instead of waking another thread for it.
  virtual void post(WaitEnd end) = 0;
};

template <class Handler>
struct WaitCompletionFor final : WaitCompletion {
  WaitCompletionFor(Handler h, asio::any_io_executor fallback) : handler(std::move(h)), fallback(std::move(fallback)) {}
  void post(WaitEnd end) override {
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::defer(ex, [h = std::move(handler), end]() mutable { std::move(h)(end); });
  }
  Handler handler;
  asio::any_io_executor fallback;
};

// One acquire waiting for a connection. It ends exactly once, under the pool's mutex: granted an idle
// connection or the right to open one (a place freed by a closed connection), timed out, or cancelled.
struct Waiter {
  Waiter(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline)
      : executor(ex), timer(std::move(ex), deadline) {}
  const asio::any_io_executor executor;
  // guarded by PoolState::mu_ (the timer too: started and cancelled only under it)
  bool done = false;
  WaitEnd end = WaitEnd::TimedOut;
  std::unique_ptr<pg::Connection> conn;  // null when granted the right to open one
  std::unique_ptr<WaitCompletion> completion;
  asio::steady_timer timer;
};

class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(PoolSettings s, pg::ConnectOptions o) : settings(std::move(s)), options(std::move(o)) {}

  ~PoolState() {
    // Connections close here without a runtime thread in sight; each close is local (libpq sends a
    // terminate message on a non-blocking socket).
    idle_.clear();
  }

  asio::awaitable<DbResult<PooledConn>> acquire();
  // A connection coming back from a PooledConn.
  void release(std::unique_ptr<pg::Connection> conn) noexcept;
  // Adds an open connection as idle (the first connection of connect_pool).
  void adopt(std::unique_ptr<pg::Connection> conn);
  DbPool::Stats stats();

  // constant after construction
  const PoolSettings settings;
  const pg::ConnectOptions options;

 private:
  using Clock = pg::Connection::Clock;

  asio::awaitable<DbResult<PooledConn>> open_new(Clock::time_point deadline);
  asio::awaitable<WaitEnd> wait_turn(std::shared_ptr<Waiter> w);
  template <class Handler>
  void start_wait(const std::shared_ptr<Waiter>& w, Handler handler);
  // Ends a waiter that is still waiting, with `end`. Called with mu_ held.
  void end_wait_locked(Waiter& w, WaitEnd end);
  void end_wait(const std::shared_ptr<Waiter>& w, WaitEnd end);
  // A place was freed: give the right to open a connection to the first waiter, or forget the place.
  // Called with mu_ held.
  void pass_place_locked();

  std::mutex mu_;
  // guarded by mu_
  std::vector<std::unique_ptr<pg::Connection>> idle_;
  std::uint32_t open_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

void PoolState::end_wait_locked(Waiter& w, WaitEnd end) {
  w.done = true;
  w.end = end;
  w.timer.cancel();
  if (auto c = std::move(w.completion)) c->post(end);
  // Without a completion yet, start_wait sees `done` and completes at once.
}

void PoolState::end_wait(const std::shared_ptr<Waiter>& w, WaitEnd end) {
  std::lock_guard lock(mu_);
  if (w->done) return;
  std::erase(waiters_, w);
  end_wait_locked(*w, end);
}

template <class Handler>
void PoolState::start_wait(const std::shared_ptr<Waiter>& w, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::lock_guard lock(mu_);
  auto completion = std::make_unique<WaitCompletionFor<Handler>>(std::move(handler), w->executor);
  if (w->done) {
    completion->post(w->end);
    return;
  }
  w->completion = std::move(completion);
  w->timer.async_wait([self = shared_from_this(), w](asio::error_code ec) {
    if (!ec) self->end_wait(w, WaitEnd::TimedOut);
  });
  if (slot.is_connected()) {
    slot.assign([self = shared_from_this(), w](asio::cancellation_type) { self->end_wait(w, WaitEnd::Cancelled); });
  }
}

asio::awaitable<WaitEnd> PoolState::wait_turn(std::shared_ptr<Waiter> w) {
  // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
  auto initiation = [self = shared_from_this(), w](auto handler) { self->start_wait(w, std::move(handler)); };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(WaitEnd)>(std::move(initiation), asio::use_awaitable);
  WaitEnd end = co_await std::move(op);
  co_return end;
}

void PoolState::pass_place_locked() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  ++open_;
  end_wait_locked(*w, WaitEnd::Granted);
}

void PoolState::release(std::unique_ptr<pg::Connection> conn) noexcept {
  if (!conn) return;
  if (conn->reusable()) {
    std::lock_guard lock(mu_);
    if (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      w->conn = std::move(conn);
      end_wait_locked(*w, WaitEnd::Granted);
    } else {
      idle_.push_back(std::move(conn));
    }
    return;
  }
  // Broken, busy (its statement was abandoned) or inside a transaction: never handed out again.
  conn.reset();
  std::lock_guard lock(mu_);
  --open_;
  pass_place_locked();
}

void PoolState::adopt(std::unique_ptr<pg::Connection> conn) {
  std::lock_guard lock(mu_);
  ++open_;
  idle_.push_back(std::move(conn));
}

DbPool::Stats PoolState::stats() {
  std::lock_guard lock(mu_);
  return DbPool::Stats{open_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size())};
}

asio::awaitable<DbResult<PooledConn>> PoolState::open_new(Clock::time_point deadline) {
  auto conn = co_await pg::Connection::connect(options, deadline);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    pass_place_locked();
    co_return db_fail(std::move(conn).error());
  }
  co_return PooledConn(shared_from_this(), std::move(*conn));
}

asio::awaitable<DbResult<PooledConn>> PoolState::acquire() {
  const auto deadline = saturating_add(Clock::now(), settings.acquire_timeout);
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::unique_ptr<pg::Connection> conn;
    bool may_open = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else if (open_ < settings.max_connections) {
        ++open_;
        may_open = true;
      } else {
        waiter = std::make_shared<Waiter>(ex, deadline);
        waiters_.push_back(waiter);
      }
    }
    if (conn) {
      if (conn->impl().still_alive()) co_return PooledConn(shared_from_this(), std::move(conn));
      release(std::move(conn));  // counted out, place passed on
      continue;
    }
    if (may_open) co_return co_await open_new(deadline);

    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      end_wait(waiter, WaitEnd::Cancelled);
    }
    const WaitEnd end = co_await wait_turn(waiter);
    bool cancelled = end == WaitEnd::Cancelled;
    {
      std::lock_guard lock(mu_);
      conn = std::move(waiter->conn);
    }
    if (end == WaitEnd::TimedOut) co_return db_fail(DbFailure::pool_timed_out());
    if (!cancelled) {
      cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    }
    if (cancelled) {
      if (end == WaitEnd::Granted) {
        // Handed over just as we stopped waiting: pass it on untouched.
        if (conn) {
          release(std::move(conn));
        } else {
          std::lock_guard lock(mu_);
          --open_;
          pass_place_locked();
        }
      }
      co_return db_fail(pg::cancelled_failure());
    }
    if (conn) co_return PooledConn(shared_from_this(), std::move(conn));
    co_return co_await open_new(deadline);
  }
}

}  // namespace detail

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { give_back(); }

void PooledConn::discard() noexcept {
  if (conn_) conn_->close();
  give_back();
}

void PooledConn::give_back() noexcept {
  if (!conn_) return;
  if (pool_) {
    pool_->release(std::move(conn_));
    pool_.reset();
  } else {
    conn_.reset();
  }
}

asio::awaitable<DbResult<PooledConn>> DbPool::acquire() const {
  if (!state_) co_return db_fail(DbFailure::pool_closed());
  co_return co_await state_->acquire();
}

asio::awaitable<DbResult<pg::Rows>> DbPool::query(std::string sql, pg::Params params) const {
  auto conn = co_await acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  co_return co_await (*conn)->query(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<std::uint64_t>> DbPool::execute(std::string sql, pg::Params params) const {
  auto conn = co_await acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  co_return co_await (*conn)->execute(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<pg::Row>> DbPool::fetch_one(std::string sql, pg::Params params) const {
  auto conn = co_await acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  co_return co_await (*conn)->fetch_one(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<std::optional<pg::Row>>> DbPool::fetch_optional(std::string sql, pg::Params params) const {
  auto conn = co_await acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  co_return co_await (*conn)->fetch_optional(std::move(sql), std::move(params));
}

const PoolSettings& DbPool::settings() const noexcept { return state_->settings; }
DbPool::Stats DbPool::stats() const { return state_ ? state_->stats() : Stats{}; }

Result<pg::ConnectOptions> pool_connect_options(const PoolSettings& settings) {
  auto parsed = pg::parse_connection_string(settings.url);
  if (!parsed) return fail(Error::config("invalid postgres connection string: " + db_error_text(parsed.error())));
  pg::ConnectOptions options = std::move(*parsed);
  options.set("application_name", "tovik");
  std::string items;
  const std::pair<const char*, const Duration*> settings_list[] = {
      {"statement_timeout", &settings.statement_timeout},
      {"lock_timeout", &settings.lock_timeout},
      {"idle_in_transaction_session_timeout", &settings.idle_in_transaction_session_timeout},
  };
  for (const auto& [name, value] : settings_list) {
    if (value->is_zero()) continue;
    if (!items.empty()) items += ' ';
    items += "-c " + std::string(name) + "=" + std::to_string(value->as_millis_saturating());
  }
  if (!items.empty()) {
    const auto own = options.get("options");
    options.set("options", own && !own->empty() ? *own + " " + items : items);
  }
  return options;
}

namespace {
DbResult<std::int32_t> first_int4(DbResult<pg::Row> row) {
  if (!row) return db_fail(std::move(row).error());
  return row->get<std::int32_t>(0);
}
}  // namespace

asio::awaitable<Result<DbPool>> connect_pool(PoolSettings settings) {
  auto options = pool_connect_options(settings);
  if (!options) co_return fail(std::move(options).error());
  const auto deadline = saturating_add(pg::Connection::Clock::now(), settings.acquire_timeout);
  auto state = std::make_shared<detail::PoolState>(std::move(settings), std::move(*options));

  auto first = co_await pg::Connection::connect(state->options, deadline);
  if (!first) {
    co_return fail(Error::config("could not connect to postgres (check host/credentials in TOVIK_POSTGRES_URL): " +
                                 db_error_text(first.error())));
  }
  state->adopt(std::move(*first));
  DbPool pool(state);

  auto ping = co_await pool.fetch_one("SELECT 1 AS \"one!\"");
  if (!ping) co_return fail(Error::config("postgres ping failed: " + db_error_text(ping.error())));

  auto version_row = co_await pool.fetch_one("SELECT current_setting('server_version_num')::int AS \"v!\"");
  auto version = first_int4(std::move(version_row));
  if (!version) co_return fail(Error::config("could not read postgres version: " + db_error_text(version.error())));
  if (*version < MIN_SERVER_VERSION_NUM) {
    co_return fail(Error::config("Postgres server_version_num=" + std::to_string(*version) +
                                 " is too old; Tovik requires >= " + std::to_string(MIN_SERVER_VERSION_NUM) +
                                 " (PG 17)"));
  }
  co_return pool;
}

}  // namespace tovik
