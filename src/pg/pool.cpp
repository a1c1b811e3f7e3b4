#include "pg/pool.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "pg/brief_lock.hpp"
#include "pg/connection_impl.hpp"
#include "pg/pool_state.hpp"
#include "pg/shared_connection.hpp"
#include "rt/cancelled.hpp"
#include "rt/waiter_queue.hpp"

namespace tovik::pg {

namespace detail {

template <class Outcome>
void PoolState::end_wait(rt::WaiterQueue<Outcome>& queue, const typename rt::WaiterQueue<Outcome>::Place& w,
                         WaitEnd end) {
  BriefLock lock(mu_);
  Outcome ended;
  ended.end = end;
  queue.remove(w, std::move(ended));
}

void PoolState::pass_place_locked() {
  if (waiters_.wake_first([] { return WaitOutcome{WaitEnd::Granted, nullptr}; })) {
    ++open_;
  } else if (shared_waiters_.wake_first([] { return SharedOutcome{WaitEnd::Granted, nullptr, nullptr}; })) {
    ++open_;
  }
}

void PoolState::give_locked(std::unique_ptr<pg::Connection> conn) {
  if (!conn->reusable()) {
    // Broken, busy (its statement was abandoned) or inside a transaction: never handed out again.
    conn.reset();
    --open_;
    pass_place_locked();
    return;
  }
  if (waiters_.wake_first([&] { return WaitOutcome{WaitEnd::Granted, std::move(conn)}; })) return;
  if (shared_waiters_.wake_first([&] { return SharedOutcome{WaitEnd::Granted, nullptr, std::move(conn)}; })) return;
  idle_.push_back(std::move(conn));
}

void PoolState::release(std::unique_ptr<pg::Connection> conn) noexcept {
  if (!conn) return;
  BriefLock lock(mu_);
  give_locked(std::move(conn));
}

void PoolState::fill_locked(SharedConnection& sc) {
  while (waiters_.empty() && !sc.retired_ && !sc.stalled_ && sc.depth_ < kMaxPipelineDepth) {
    const bool woken = shared_waiters_.wake_first([&] {
      ++sc.depth_;
      return SharedOutcome{WaitEnd::Granted, sc.shared_from_this(), nullptr};
    });
    if (!woken) return;
  }
}

std::shared_ptr<SharedConnection> PoolState::least_loaded_locked(asio::io_context& home) {
  std::shared_ptr<SharedConnection> at_home;
  std::shared_ptr<SharedConnection> elsewhere;
  std::int64_t now = 0;
  for (const auto& sc : shared_) {
    if (sc->stalled_ || sc->depth_ >= kMaxPipelineDepth) continue;
    if (now == 0) now = steady_nanos();
    if (sc->stalled_since(now, kStallThreshold.count())) {
      sc->stalled_ = true;
      continue;
    }
    auto& best = &sc->home() == &home ? at_home : elsewhere;
    if (!best || sc->depth_ < best->depth_) best = sc;
  }
  // A connection homed on another thread costs two hand-overs between threads per statement (there
  // and back), which outweighs a deeper pipeline here.
  return at_home ? at_home : elsewhere;
}

std::unique_ptr<pg::Connection> PoolState::take_idle_locked(asio::execution_context& ctx) {
  auto at = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->impl_->socket_on(ctx); });
  if (at != idle_.rend()) std::iter_swap(at, idle_.rbegin());
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void PoolState::forget_shared_locked(SharedConnection& sc) {
  sc.retired_ = true;
  std::erase_if(shared_, [&](const auto& s) { return s.get() == &sc; });
}

std::shared_ptr<SharedConnection> PoolState::share(std::unique_ptr<pg::Connection> conn, asio::io_context& home) {
  auto sc = std::make_shared<SharedConnection>(std::move(conn), home, shared_from_this());
  BriefLock lock(mu_);
  sc->depth_ = 1;
  shared_.push_back(sc);
  fill_locked(*sc);
  return sc;
}

void PoolState::take_back_locked(SharedConnection& sc) {
  forget_shared_locked(sc);
  give_locked(sc.take_connection());
}

void PoolState::shared_done(SharedConnection& sc, std::uint32_t finished, bool callers_resume_here) {
  BriefLock lock(mu_);
  if (sc.retired_) return;
  sc.depth_ -= finished;
  if (sc.depth_ == 0) sc.stalled_ = false;
  fill_locked(sc);
  if (sc.depth_ > 0) return;
  // A caller waiting for a whole connection gets it now. Otherwise the connection stays homed here
  // for one more pass of this thread: given back at once, the callers it just answered would find it
  // gone to the idle list or to another thread, and pay for a liveness check and a move of its socket.
  if (!waiters_.empty()) return take_back_locked(sc);
  // Callers resumed in place have sent their next statements (or not) by the time
  // shared_delivered() is called, which decides then.
  if (callers_resume_here) return;
  post_drain_locked(sc);
}

void PoolState::shared_delivered(SharedConnection& sc) {
  BriefLock lock(mu_);
  if (sc.retired_ || sc.depth_ > 0) return;
  post_drain_locked(sc);
}

void PoolState::post_drain_locked(SharedConnection& sc) {
  if (sc.drain_posted_) return;
  sc.drain_posted_ = true;
  asio::post(sc.home(), [self = shared_from_this(), sc = sc.shared_from_this()] { self->drained(*sc); });
}

void PoolState::drained(SharedConnection& sc) {
  BriefLock lock(mu_);
  sc.drain_posted_ = false;
  if (sc.retired_ || sc.depth_ > 0) return;
  take_back_locked(sc);
}

std::shared_ptr<SharedConnection> PoolState::drained_at_home_locked(asio::execution_context& home) {
  for (const auto& sc : shared_) {
    if (sc->depth_ == 0 && &sc->home() == &home) return sc;
  }
  return nullptr;
}

std::shared_ptr<SharedConnection> PoolState::any_drained_locked() {
  for (const auto& sc : shared_) {
    if (sc->depth_ == 0) return sc;
  }
  return nullptr;
}

void PoolState::reclaim_drained_locked(asio::execution_context& home) {
  while (auto sc = drained_at_home_locked(home)) take_back_locked(*sc);
}

void PoolState::shared_failed(SharedConnection& sc) {
  BriefLock lock(mu_);
  if (sc.retired_) return;
  forget_shared_locked(sc);
  --open_;
  pass_place_locked();
}

bool PoolState::retire_if_alone(SharedConnection& sc) {
  BriefLock lock(mu_);
  if (sc.retired_ || sc.depth_ != 1) return false;
  forget_shared_locked(sc);
  --open_;
  pass_place_locked();
  return true;
}

void PoolState::adopt(std::unique_ptr<pg::Connection> conn) {
  BriefLock lock(mu_);
  ++open_;
  idle_.push_back(std::move(conn));
}

DbPool::Stats PoolState::stats() {
  BriefLock lock(mu_);
  // A drained shared connection runs nothing: it counts as idle.
  const auto drained = static_cast<std::uint32_t>(
      std::count_if(shared_.begin(), shared_.end(), [](const auto& sc) { return sc->depth_ == 0; }));
  return DbPool::Stats{open_, static_cast<std::uint32_t>(idle_.size()) + drained,
                       static_cast<std::uint32_t>(waiters_.size() + shared_waiters_.size()),
                       static_cast<std::uint32_t>(shared_.size()) - drained};
}

asio::awaitable<DbResult<std::unique_ptr<pg::Connection>>> PoolState::open_counted(Clock::time_point deadline) {
  auto conn = co_await pg::Connection::connect(options, deadline);
  if (!conn) {
    {
      BriefLock lock(mu_);
      --open_;
      pass_place_locked();
    }
    co_return pg::db_fail(std::move(conn).error().without_password_of(settings.url));
  }
  co_return conn;
}

asio::awaitable<DbResult<PooledConn>> PoolState::open_new(Clock::time_point deadline) {
  auto conn = co_await open_counted(deadline);
  if (!conn) co_return db_fail(std::move(conn).error());
  co_return PooledConn(shared_from_this(), std::move(*conn));
}

asio::awaitable<DbResult<PooledConn>> PoolState::acquire() {
  co_return co_await acquire_by(saturating_add(Clock::now(), settings.acquire_timeout));
}

asio::awaitable<DbResult<PooledConn>> PoolState::acquire_by(Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::unique_ptr<pg::Connection> conn;
    bool may_open = false;
    Waiters::Place waiter;
    {
      BriefLock lock(mu_);
      reclaim_drained_locked(asio::query(ex, asio::execution::context));
      if (!idle_.empty()) {
        conn = take_idle_locked(asio::query(ex, asio::execution::context));
      } else if (any_drained_locked()) {
        // Comes back to the pool within a pass of its thread, and then to the first waiter.
        waiter = waiters_.push();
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
      end_wait(waiters_, waiter, WaitEnd::Cancelled);
    }
    // The timer is started and cancelled here only, on this coroutine's executor.
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([self = shared_from_this(), waiter](asio::error_code ec) {
      if (!ec) self->end_wait(self->waiters_, waiter, WaitEnd::TimedOut);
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
          BriefLock lock(mu_);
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

PoolState::Placement PoolState::place_locked(asio::io_context& home) {
  Placement p;
  if (!waiters_.empty() || !shared_waiters_.empty()) {
    p.waiter = shared_waiters_.push();
  } else if (auto drained = drained_at_home_locked(home)) {
    drained->depth_ = 1;
    p.shared = std::move(drained);
  } else if (!idle_.empty()) {
    p.conn = take_idle_locked(home);
  } else if (auto drained = any_drained_locked()) {
    drained->depth_ = 1;
    p.shared = std::move(drained);
  } else if (open_ < settings.max_connections) {
    ++open_;
    p.may_open = true;
  } else if (auto best = least_loaded_locked(home)) {
    ++best->depth_;
    p.shared = std::move(best);
  } else {
    p.waiter = shared_waiters_.push();
  }
  return p;
}

asio::awaitable<DbResult<std::shared_ptr<SharedConnection>>> PoolState::place_slowly(std::shared_ptr<PoolState> self,
                                                                                      Placement p,
                                                                                      asio::io_context& home,
                                                                                      Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (bool first = true;; first = false) {
    if (!first) {
      BriefLock lock(self->mu_);
      p = self->place_locked(home);
    }
    if (p.shared) co_return std::move(p.shared);
    if (p.conn) {
      if (p.conn->still_alive()) co_return self->share(std::move(p.conn), home);
      self->release(std::move(p.conn));  // counted out, place passed on
      continue;
    }
    if (p.may_open) {
      auto opened = co_await self->open_counted(deadline);
      if (!opened) co_return db_fail(std::move(opened).error());
      co_return self->share(std::move(*opened), home);
    }

    const SharedWaiters::Place waiter = std::move(p.waiter);
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      self->end_wait(self->shared_waiters_, waiter, WaitEnd::Cancelled);
    }
    // The timer is started and cancelled here only, on this coroutine's executor.
    asio::steady_timer timer(ex, deadline);
    timer.async_wait([self, waiter](asio::error_code ec) {
      if (!ec) self->end_wait(self->shared_waiters_, waiter, WaitEnd::TimedOut);
    });
    auto outcome =
        co_await self->shared_waiters_.wait(waiter, self->mu_, SharedOutcome{WaitEnd::Cancelled, nullptr, nullptr}, self);
    timer.cancel();
    if (outcome.end == WaitEnd::TimedOut) co_return db_fail(DbFailure::pool_timed_out());
    const bool cancelled =
        outcome.end == WaitEnd::Cancelled || cancellation.cancelled() != asio::cancellation_type::none;
    if (cancelled) {
      if (outcome.end == WaitEnd::Granted) {
        // Handed over just as we stopped waiting: pass it on untouched.
        if (outcome.shared) {
          outcome.shared->give_back_unused();
        } else if (outcome.conn) {
          self->release(std::move(outcome.conn));
        } else {
          BriefLock lock(self->mu_);
          --self->open_;
          self->pass_place_locked();
        }
      }
      co_return db_fail(pg::cancelled_failure());
    }
    if (outcome.shared) co_return std::move(outcome.shared);
    if (outcome.conn) {
      if (outcome.conn->still_alive()) co_return self->share(std::move(outcome.conn), home);
      self->release(std::move(outcome.conn));
      continue;
    }
    auto opened = co_await self->open_counted(deadline);
    if (!opened) co_return db_fail(std::move(opened).error());
    co_return self->share(std::move(*opened), home);
  }
}

template <class T>
asio::awaitable<DbResult<T>> PoolState::run_shared(std::string sql, Params params, DbResult<T> (*shape)(Rows)) {
  if (auto checked = check_statement(sql, &params); !checked) co_return db_fail(std::move(checked).error());
  // Read in place: rt::cancelled() would cost a coroutine frame of its own on every statement.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return db_fail(pg::cancelled_failure());
  // Every runtime context is an io_context: the runtime runs nothing else.
  auto& home = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));
  // One acquire time-out for the call, however often its statement is placed: a placement after a
  // session ended waits only for what is left of it.
  const auto deadline = saturating_add(Clock::now(), settings.acquire_timeout);
  for (std::uint32_t placements = 1;; ++placements) {
    Placement p;
    {
      BriefLock lock(mu_);
      p = place_locked(home);
    }
    std::shared_ptr<SharedConnection> sc = std::move(p.shared);
    if (p.conn && p.conn->still_alive()) sc = share(std::move(p.conn), home);
    if (!sc) {
      // Waiting for room, opening a connection or replacing a dead one: a coroutine of its own, so that
      // this frame, which every statement pays for, stays small.
      auto placed = co_await place_slowly(shared_from_this(), std::move(p), home, deadline);
      if (!placed) {
        // A session being opened for it was ended by the server (a shutdown reached it while it started):
        // the statement was not sent, and is placed again as one the server never ran.
        if (!placed.error().ends_session()) co_return db_fail(std::move(placed).error());
        if (placements < most_placements(settings)) continue;
        co_return db_fail(never_ran(std::move(placed).error()));
      }
      sc = std::move(*placed);
    }
    auto outcome = co_await SharedConnection::run(std::move(sc), std::move(sql), std::move(params));
    // The server never ran it (it ended the session first): placed again, as a new statement, so a
    // server that restarted answers it and one still down refuses it as Unavailable.
    const bool may_place_again = placements < most_placements(settings);
    if (outcome.unrun && may_place_again && cancellation.cancelled() == asio::cancellation_type::none) {
      sql = std::move(outcome.unrun->sql);
      params = std::move(outcome.unrun->params);
      continue;
    }
    if (outcome.unrun) co_return db_fail(never_ran(std::move(outcome.result).error()));
    if (!outcome.result) co_return db_fail(std::move(outcome.result).error());
    co_return shape(pg::Rows(std::move(*outcome.result)));
  }
}

asio::awaitable<DbResult<std::vector<DbResult<ResultPtr>>>> PoolState::run_each(std::vector<Statement> statements) {
  std::vector<DbResult<ResultPtr>> answers;
  answers.reserve(statements.size());
  // One acquire time-out for the call, as for a single statement.
  const auto deadline = saturating_add(Clock::now(), settings.acquire_timeout);
  for (std::uint32_t placements = 1;; ++placements) {
    const bool last_try = placements >= most_placements(settings);
    // From the second try on, `statements` holds those the server did not run.
    auto conn = co_await acquire_by(deadline);
    if (!conn && conn.error().ends_session()) {
      if (!last_try) continue;  // a session ended while it opened
      conn = db_fail(never_ran(std::move(conn).error()));
    }
    DbResult<BatchAnswers> ran = db_fail(DbFailure::other("no connection"));
    if (conn) {
      ran = co_await (*conn)->impl_->exec_each(statements);
      *conn = PooledConn();  // back to the pool (closed, when the server ended its session)
    } else {
      ran = db_fail(std::move(conn).error());
    }
    if (!ran) {
      if (answers.empty()) co_return db_fail(std::move(ran).error());
      for (std::size_t i = 0; i < statements.size(); ++i) answers.push_back(db_fail(ran.error()));
      co_return answers;
    }
    // Only the statements from the first the server did not run on are placed again; each before it has
    // its own outcome, whatever that is (an error of its own, with any SQLSTATE, included).
    std::vector<DbResult<ResultPtr>>& results = ran->results;
    const std::size_t unrun = ran->unrun_from;
    for (std::size_t i = 0; i < unrun; ++i) answers.push_back(std::move(results[i]));
    if (unrun == results.size()) co_return answers;
    if (last_try) {
      // Each of these is the failure the server ended the session with: none ran.
      for (std::size_t i = unrun; i < results.size(); ++i) answers.push_back(db_fail(never_ran(std::move(results[i]).error())));
      co_return answers;
    }
    statements.erase(statements.begin(), statements.begin() + static_cast<std::ptrdiff_t>(unrun));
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

namespace {

// Statements that open a transaction block change the session for whatever runs on it next: they run
// on a connection of their own, never in a shared pipeline.
bool opens_transaction(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  auto starts_with_word = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    }
    return sql.size() - i == word.size() || !std::isalnum(static_cast<unsigned char>(sql[i + word.size()]));
  };
  return starts_with_word("BEGIN") || starts_with_word("START");
}

template <class T>
asio::awaitable<DbResult<T>> run_alone(std::shared_ptr<detail::PoolState> state, std::string sql, pg::Params params,
                                       DbResult<T> (*shape)(pg::Rows)) {
  auto conn = co_await state->acquire();
  if (!conn) co_return db_fail(std::move(conn).error());
  auto rows = co_await (*conn)->query(std::move(sql), std::move(params));
  if (!rows) co_return db_fail(std::move(rows).error());
  co_return shape(std::move(*rows));
}

template <class T>
asio::awaitable<DbResult<T>> refused(DbFailure why) {
  co_return db_fail(std::move(why));
}

DbResult<pg::Rows> all_rows(pg::Rows rows) { return rows; }
DbResult<std::uint64_t> affected_count(pg::Rows rows) { return rows.affected(); }

DbResult<pg::Row> exactly_one(pg::Rows rows) {
  if (rows.empty()) return db_fail(DbFailure::other("query returned no rows"));
  return rows[0];
}

DbResult<std::optional<pg::Row>> at_most_one(pg::Rows rows) {
  if (rows.empty()) return std::optional<pg::Row>();
  return std::optional<pg::Row>(rows[0]);
}

}  // namespace

template <class T>
asio::awaitable<DbResult<T>> DbPool::run(std::string sql, pg::Params params, DbResult<T> (*shape)(pg::Rows)) const {
  if (!state_) return refused<T>(DbFailure::pool_closed());
  if (opens_transaction(sql)) return run_alone(state_, std::move(sql), std::move(params), shape);
  return state_->run_shared(std::move(sql), std::move(params), shape);
}

asio::awaitable<DbResult<pg::Rows>> DbPool::query(std::string sql, pg::Params params) const {
  return run(std::move(sql), std::move(params), all_rows);
}

asio::awaitable<DbResult<std::uint64_t>> DbPool::execute(std::string sql, pg::Params params) const {
  return run(std::move(sql), std::move(params), affected_count);
}

asio::awaitable<DbResult<pg::Row>> DbPool::fetch_one(std::string sql, pg::Params params) const {
  return run(std::move(sql), std::move(params), exactly_one);
}

asio::awaitable<DbResult<std::optional<pg::Row>>> DbPool::fetch_optional(std::string sql, pg::Params params) const {
  return run(std::move(sql), std::move(params), at_most_one);
}

asio::awaitable<DbResult<std::vector<DbResult<pg::Rows>>>> DbPool::run_each(std::vector<pg::Statement> statements) const {
  if (!state_) co_return db_fail(DbFailure::pool_closed());
  auto answers = co_await state_->run_each(std::move(statements));
  if (!answers) co_return db_fail(std::move(answers).error());
  std::vector<DbResult<pg::Rows>> out;
  out.reserve(answers->size());
  for (auto& a : *answers) {
    if (a) {
      out.emplace_back(pg::Rows(std::move(*a)));
    } else {
      out.emplace_back(db_fail(std::move(a).error()));
    }
  }
  co_return out;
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
                                 db_error_text(std::move(first).error().without_password_of(state->settings.url))));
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
