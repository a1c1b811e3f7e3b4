#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "pg/connection.hpp"
#include "pg/pool.hpp"
#include "rt/waiter_queue.hpp"

namespace tovik::pg::detail {

class SharedConnection;

// The most statements one connection carries in its pipeline at once.
inline constexpr std::uint32_t kMaxPipelineDepth = 64;

// How long the oldest statement in a pipeline may wait for its answer before the pipeline counts as
// stalled and takes no statement until it has drained. A statement's round trip to a local server takes
// about 0.1 ms alone and about 1.1 ms among 64 concurrent sessions on a loaded 8-core machine
// (pgbench, one-row SELECT): 5 ms is four times the loaded figure, so a pipeline that keeps answering is
// not taken for stalled when its thread is briefly preempted, while one whose oldest statement waits
// for a lock or runs long stops taking statements within a few milliseconds.
inline constexpr std::chrono::nanoseconds kStallThreshold = std::chrono::milliseconds(5);

// How often a statement the server never ran (it ended the session first) is placed, in all: once
// more than the pool has connections. A fast shutdown ends every session of the pool within moments,
// so a statement placed again may meet the end of another session already under way, once per open
// connection at most; a session opened after that answers it, or a server still down refuses it
// (Unavailable). Bounded, so that sessions ended over and over cannot keep a statement going round.
inline std::uint32_t most_placements(const PoolSettings& settings) noexcept { return settings.max_connections + 1; }

// The failure of a statement the server never ran, once its placements have run out: the connection
// lost, whatever ended its last session, so that its caller may try it again (Unavailable). The
// server's own word ending a session (57P01) would read as a failure of the statement's.
inline DbFailure never_ran(DbFailure why) {
  if (why.kind() == DbFailure::Kind::Io) return why;
  return DbFailure::io(IoErrorKind::UnexpectedEof, why.describe());
}

inline std::int64_t steady_nanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class WaitEnd { Granted, TimedOut, Cancelled };

// How an acquire's wait for a connection ended: granted an idle connection (`conn`) or the right to
// open one (a place freed by a closed connection, `conn` null), timed out, or cancelled.
struct WaitOutcome {
  WaitEnd end = WaitEnd::TimedOut;
  std::unique_ptr<pg::Connection> conn;
};

// How a single statement's wait for room ended: granted a place counted on a shared connection
// (`shared`), an idle connection (`conn`) or the right to open one (both null); timed out; cancelled.
struct SharedOutcome {
  WaitEnd end = WaitEnd::TimedOut;
  std::shared_ptr<SharedConnection> shared;
  std::unique_ptr<pg::Connection> conn;
};

// The state of one DbPool. Connections are open (counted in open_) and either idle, held by one
// PooledConn, or shared: carrying the pipelined single statements of many callers. A single statement
// takes an idle connection, else opens one, else joins the least loaded shared connection with room
// whose pipeline is moving (on the caller's thread first), else waits; a caller waiting for a whole
// connection stops statements from joining shared ones, so that one of them drains and comes back to
// the pool for it.
class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(PoolSettings s, pg::ConnectOptions o) : settings(std::move(s)), options(std::move(o)) {}

  ~PoolState() {
    // Connections close here without a runtime thread in sight; each close is local (libpq sends a
    // terminate message on a non-blocking socket).
    idle_.clear();
  }

  asio::awaitable<DbResult<PooledConn>> acquire();
  // acquire() within a deadline already running: one call's tries share it.
  asio::awaitable<DbResult<PooledConn>> acquire_by(pg::Connection::Clock::time_point deadline);
  // One statement on a shared connection, its rows shaped by `shape`; failures as acquire() and
  // Connection's. Defined where DbPool uses it. The caller's handle keeps the pool alive until the
  // statement is placed (a shared connection keeps it alive after that): no reference is taken here,
  // whose count every thread would contend for on every statement.
  template <class T>
  asio::awaitable<DbResult<T>> run_shared(std::string sql, Params params, DbResult<T> (*shape)(Rows));
  // DbPool::run_each.
  asio::awaitable<DbResult<std::vector<DbResult<ResultPtr>>>> run_each(std::vector<Statement> statements);
  // A connection coming back from a PooledConn.
  void release(std::unique_ptr<pg::Connection> conn) noexcept;
  // Adds an open connection as idle (the first connection of connect_pool).
  void adopt(std::unique_ptr<pg::Connection> conn);
  DbPool::Stats stats();

  // From a SharedConnection, on its home thread. A statement counted on `sc` is done: `sc` takes the
  // next waiting statement, or, carrying none, stays drained until its thread has run what is queued
  // there already (the callers it just answered, about to send their next statements), and then
  // comes back to the pool unless one of them joined it.
  // `finished` statements are done at once. `callers_resume_here`: their callers are about to be
  // resumed on this thread before shared_delivered() is called.
  void shared_done(SharedConnection& sc, std::uint32_t finished = 1, bool callers_resume_here = false);
  void shared_delivered(SharedConnection& sc);
  // `sc` failed and is closed: its place is freed.
  void shared_failed(SharedConnection& sc);
  // When `sc` carries one statement only, forgets it (the caller closes it) and returns true.
  bool retire_if_alone(SharedConnection& sc);

  // constant after construction
  const PoolSettings settings;
  const pg::ConnectOptions options;

 private:
  using Clock = pg::Connection::Clock;
  using Waiters = rt::WaiterQueue<WaitOutcome>;
  using SharedWaiters = rt::WaiterQueue<SharedOutcome>;

  asio::awaitable<DbResult<PooledConn>> open_new(Clock::time_point deadline);
  // Opens a connection in a place already counted, giving the place back when that fails.
  asio::awaitable<DbResult<std::unique_ptr<pg::Connection>>> open_counted(Clock::time_point deadline);
  // Where a statement goes, decided under mu_: a shared connection with its place counted (`shared`),
  // an idle connection to make shared (`conn`), a place to open one in (`may_open`), or a place in the
  // line of waiting statements (`waiter`).
  struct Placement {
    std::shared_ptr<SharedConnection> shared;
    std::unique_ptr<pg::Connection> conn;
    bool may_open = false;
    SharedWaiters::Place waiter;
  };
  Placement place_locked(asio::io_context& home);
  // Completes a placement that could not be used at once (a dead idle connection, a connection to
  // open, a wait), deciding again as often as needed, by `deadline`: the acquire time-out from the
  // statement's first placement, which all its placements share.
  static asio::awaitable<DbResult<std::shared_ptr<SharedConnection>>> place_slowly(std::shared_ptr<PoolState> self,
                                                                                  Placement p,
                                                                                  asio::io_context& home,
                                                                                  Clock::time_point deadline);
  // Makes `conn` shared, homed on `home`, counting one statement on it.
  std::shared_ptr<SharedConnection> share(std::unique_ptr<pg::Connection> conn, asio::io_context& home);
  template <class Outcome>
  void end_wait(rt::WaiterQueue<Outcome>& queue, const typename rt::WaiterQueue<Outcome>::Place& w, WaitEnd end);

  void post_drain_locked(SharedConnection& sc);
  // The posted end of a drain: `sc` comes back to the pool unless a statement joined it meanwhile.
  void drained(SharedConnection& sc);

  // Called with mu_ held:
  // Hands an open connection to the first caller waiting for a whole one, else to a waiting statement,
  // else keeps it idle; closes it and frees its place when it is not fit for reuse.
  void give_locked(std::unique_ptr<pg::Connection> conn);
  // A place was freed: give the right to open a connection to the first waiter, or forget the place.
  void pass_place_locked();
  // Counts waiting statements onto `sc` while it has room and nobody waits for a whole connection.
  void fill_locked(SharedConnection& sc);
  std::shared_ptr<SharedConnection> least_loaded_locked(asio::io_context& home);
  // A drained shared connection homed on `home` (null when none): for a statement, the best choice of
  // all, as its socket waits on this thread and it was in use a moment ago.
  std::shared_ptr<SharedConnection> drained_at_home_locked(asio::execution_context& home);
  // Any drained shared connection (null when none): as good as an idle one that is about to come back.
  std::shared_ptr<SharedConnection> any_drained_locked();
  // Takes the drained shared connections homed on `home` back as idle ones; only on that thread, as
  // their connections are touched there.
  void reclaim_drained_locked(asio::execution_context& home);
  // `sc` carries no statement: it comes back to the pool.
  void take_back_locked(SharedConnection& sc);
  void forget_shared_locked(SharedConnection& sc);
  // Takes an idle connection, preferring one whose socket is registered with `ctx` already: moving a
  // socket to another thread's reactor costs system calls on every hand-out.
  std::unique_ptr<pg::Connection> take_idle_locked(asio::execution_context& ctx);

  std::mutex mu_;
  // guarded by mu_
  std::vector<std::unique_ptr<pg::Connection>> idle_;
  std::vector<std::shared_ptr<SharedConnection>> shared_;
  std::uint32_t open_ = 0;
  Waiters waiters_;
  SharedWaiters shared_waiters_;
};

}  // namespace tovik::pg::detail
