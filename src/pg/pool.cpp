#include "pg/pool.hpp"

#include <mutex>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "rt/cancelled.hpp"
#include "rt/waiter_queue.hpp"

namespace tovik::pg {

namespace detail {

enum class WaitEnd { Granted, TimedOut, Cancelled };

// How an acquire's wait for a connection ended: granted an idle connection (`conn`) or the right to
// open one (a place freed by a closed connection, `conn` null), timed out, or cancelled.
struct WaitOutcome {
  WaitEnd end = WaitEnd::TimedOut;
  std::unique_ptr<pg::Connection> conn;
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

  using Waiters = rt::WaiterQueue<WaitOutcome>;

  asio::awaitable<DbResult<PooledConn>> open_new(Clock::time_point deadline);
  // Ends a waiter still in line, with `end`.
  void end_wait(const Waiters::Place& w, WaitEnd end);
  // A place was freed: give the right to open a connection to the first waiter, or forget the place.
  // Called with mu_ held.
  void pass_place_locked();

  std::mutex mu_;
  // guarded by mu_
  std::vector<std::unique_ptr<pg::Connection>> idle_;
  std::uint32_t open_ = 0;
  Waiters waiters_;
};

void PoolState::end_wait(const Waiters::Place& w, WaitEnd end) {
  std::lock_guard lock(mu_);
  waiters_.remove(w, WaitOutcome{end, nullptr});
}

void PoolState::pass_place_locked() {
  if (waiters_.wake_first([] { return WaitOutcome{WaitEnd::Granted, nullptr}; })) ++open_;
}

void PoolState::release(std::unique_ptr<pg::Connection> conn) noexcept {
  if (!conn) return;
  if (conn->reusable()) {
    std::lock_guard lock(mu_);
    if (!waiters_.wake_first([&] { return WaitOutcome{WaitEnd::Granted, std::move(conn)}; })) {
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
    Waiters::Place waiter;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else if (open_ < settings.max_connections) {
        ++open_;
        may_open = true;
      } else {
        waiter = waiters_.push();
      }
    }
    if (conn) {
      if (conn->still_alive()) co_return PooledConn(shared_from_this(), std::move(conn));
      release(std::move(conn));  // counted out, place passed on
      continue;
    }
    if (may_open) co_return co_await open_new(deadline);

    if (co_await rt::cancelled()) {
      end_wait(waiter, WaitEnd::Cancelled);
    }
    // The timer is started and cancelled here only, on this coroutine's executor.
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([self = shared_from_this(), waiter](asio::error_code ec) {
      if (!ec) self->end_wait(waiter, WaitEnd::TimedOut);
    });
    auto outcome = co_await waiters_.wait(waiter, mu_, WaitOutcome{WaitEnd::Cancelled, nullptr}, shared_from_this());
    timer.cancel();
    const WaitEnd end = outcome.end;
    conn = std::move(outcome.conn);
    bool cancelled = end == WaitEnd::Cancelled;
    if (end == WaitEnd::TimedOut) co_return db_fail(DbFailure::pool_timed_out());
    if (!cancelled) {
      cancelled = co_await rt::cancelled();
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
  if (*version < kMinServerVersionNum) {
    co_return fail(Error::config("Postgres server_version_num=" + std::to_string(*version) +
                                 " is too old; Tovik requires >= " + std::to_string(kMinServerVersionNum) +
                                 " (PG 17)"));
  }
  co_return pool;
}

}  // namespace tovik::pg
