#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "pg/connection.hpp"
#include "pg/db_failure.hpp"
#include "pg/rows.hpp"
#include "pg/statement_run.hpp"

namespace tovik::pg::detail {

class PoolState;

// What a statement run on a shared connection came to: its outcome, and the statement itself when the
// server never ran it (it was never sent, or the server ended the session before its own answer came),
// so that it can be placed again.
struct SharedRun {
  DbResult<ResultPtr> result;
  std::unique_ptr<Statement> unrun;
};

// A pooled connection in pipeline mode that runs the single statements of many callers at once, each
// with a sync point of its own, so that a failing statement fails only its caller. Internal to the pool.
//
// Threads: every libpq call on the connection runs on its home io_context (one thread), where callers'
// statements are posted and where the socket waits; each caller is completed on its own executor. How
// many statements a connection carries (`depth_`) is the pool's count, under the pool's mutex: a
// statement is counted before it is handed here and uncounted through PoolState::shared_done once its
// result has been read (or the connection failed), which is when the pool may take the connection back.
class SharedConnection : public std::enable_shared_from_this<SharedConnection> {
 public:
  SharedConnection(std::unique_ptr<Connection> conn, asio::io_context& home, std::shared_ptr<PoolState> pool);
  ~SharedConnection();

  // Runs one statement in the pipeline; the caller was counted in depth_ already. Failures as
  // Connection's; a cancelled caller gets Other "operation cancelled" at once and its statement's
  // result is read and dropped when it arrives, the connection staying in use for the others (a
  // statement alone on its connection is cancelled on the server instead, and the connection closed).
  // A statement the server never ran comes back in `unrun`, with the failure that stopped it.
  static asio::awaitable<SharedRun> run(std::shared_ptr<SharedConnection> self, std::string sql, Params params);

  // Gives back a place the pool counted but nobody will use (a grant that met a cancelled waiter).
  void give_back_unused();

  asio::io_context& home() const noexcept { return home_; }

  // guarded by the pool's mutex
  std::uint32_t depth_ = 0;
  // Forgotten by the pool: failed, closed or taken back.
  bool retired_ = false;
  // Drained (depth_ 0), with its return to the pool posted to its home thread.
  bool drain_posted_ = false;
  // Seen stalled (see stalled_since): takes no statement until it has drained.
  bool stalled_ = false;

  // Whether the oldest statement in flight has waited for its answer since before `threshold` ago:
  // then the pipeline is not moving (a statement waits for a lock, or runs long) and whatever joins it
  // waits behind that statement. Any thread.
  bool stalled_since(std::int64_t now_ns, std::int64_t threshold_ns) const noexcept {
    const std::int64_t since = oldest_waiting_since_.load(std::memory_order_relaxed);
    return since != 0 && now_ns - since > threshold_ns;
  }

 private:
  friend class PoolState;
  struct Request;
  template <class Handler>
  struct RequestFor;
  struct Initiation;
  struct Cancel;

  // --- on the home thread ---
  void submit(const std::shared_ptr<Request>& req);
  struct Finished {
    std::shared_ptr<Request> req;
    DbResult<ResultPtr> outcome;
  };
  // The statements one pass finished, in order; mostly one, which takes no allocation.
  struct FinishedList {
    std::optional<Finished> first;
    std::vector<Finished> more;
    void push(Finished f);
  };
  // Flushes, reads what arrived, completes finished statements, and waits again while any are in
  // flight. `from_socket`: called from a wait on the socket, outside any caller's code, where a caller
  // on this thread may be resumed in place.
  void pump(bool from_socket = false);
  // pump() but for the completions: the finished statements go to `done`, in order.
  void read_results(FinishedList& done);
  void on_readable(asio::error_code ec);
  void on_writable(asio::error_code ec);
  // The connection failed: `head_failure` goes to the statement being run, the connection's failure
  // to every other, and the pool forgets the connection. When the server ended the session, the
  // statements it had not answered are handed back instead: they did not run.
  void fail_all(DbFailure head_failure);
  // The oldest statement in flight changed: it waits from now on (none waits when nothing is in flight).
  void oldest_changed() noexcept;
  void abandoned(const std::shared_ptr<Request>& req);
  Connection::Impl& impl() noexcept;
  // The pool takes the connection back; only when nothing is in flight.
  std::unique_ptr<Connection> take_connection() noexcept;

  // constant after construction
  asio::io_context& home_;
  const std::shared_ptr<PoolState> pool_;
  // on the home thread only
  std::unique_ptr<Connection> conn_;
  std::deque<std::shared_ptr<Request>> in_flight_;
  bool reading_ = false;
  bool writing_ = false;
  bool failed_ = false;
  // Written on the home thread, read by the pool under its mutex on any thread: when the oldest
  // statement in flight began waiting for its answer (sent to an empty pipeline, or the one before it
  // answered), in steady-clock nanoseconds; 0 when nothing is in flight.
  std::atomic<std::int64_t> oldest_waiting_since_{0};
};

}  // namespace tovik::pg::detail
