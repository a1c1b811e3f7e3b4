#include "pg/shared_connection.hpp"

#include <cerrno>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "pg/connection_impl.hpp"
#include "pg/pool_state.hpp"
#include "rt/completion.hpp"

namespace tovik::pg::detail {

using Outcome = SharedRun;
using Wait = asio::posix::descriptor_base::wait_type;

struct SharedConnection::Request {
  Request(std::string s, Params p) : sql(std::move(s)), params(std::move(p)) {}
  virtual ~Request() = default;
  // Moved out only when the statement is handed back unrun.
  std::string sql;
  Params params;
  // Whoever sets it first completes the caller: the connection with the outcome, or the caller's
  // cancellation. The completion is touched only by that one.
  std::atomic<bool> claimed{false};
  // on the home thread only
  StatementRun run;
  bool sent = false;

  // `here`: the caller may be resumed before this returns (see rt::Completion::deliver_here).
  void complete(DbResult<ResultPtr> result, bool here = false) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    if (here) {
      completion().deliver_here(Outcome{std::move(result), nullptr});
    } else {
      completion().deliver(Outcome{std::move(result), nullptr});
    }
  }
  // The server never ran the statement: it goes back to its caller, with `why` for a caller that
  // cannot place it again. On the home thread (the statement's text is read there).
  void hand_back(DbFailure why) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    completion().deliver(Outcome{db_fail(std::move(why)), std::make_unique<Statement>(Statement{std::move(sql), std::move(params)})});
  }

 protected:
  virtual rt::Completion<Outcome>& completion() noexcept = 0;
};

// A request with its caller's completion in the same allocation.
template <class Handler>
struct SharedConnection::RequestFor final : Request {
  RequestFor(std::string s, Params p, Handler handler, asio::any_io_executor caller)
      : Request(std::move(s), std::move(p)), done(std::move(handler), std::move(caller)) {}
  // Posted: the home thread goes on reading the pipeline's next result.
  rt::CompletionFor<Outcome, rt::Resume::Post, Handler> done;

 protected:
  rt::Completion<Outcome>& completion() noexcept override { return done; }
};

struct SharedConnection::Cancel {
  std::shared_ptr<SharedConnection> conn;
  std::shared_ptr<Request> req;
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
    if (req->claimed.load(std::memory_order_acquire)) return;
    req->complete(db_fail(cancelled_failure()));
    asio::post(conn->home_, [conn = conn, req = req] { conn->abandoned(req); });
  }
};

struct SharedConnection::Initiation {
  std::shared_ptr<SharedConnection> conn;
  std::string sql;
  Params params;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor caller = asio::get_associated_executor(handler);
    std::shared_ptr<Request> req =
        std::make_shared<RequestFor<Handler>>(std::move(sql), std::move(params), std::move(handler), std::move(caller));
    // The slot is touched here, on the caller's executor, where its cancellation is emitted.
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{conn, req});
    asio::dispatch(conn->home_, [conn = conn, req = std::move(req)] { conn->submit(req); });
  }
};

SharedConnection::SharedConnection(std::unique_ptr<Connection> conn, asio::io_context& home,
                                   std::shared_ptr<PoolState> pool)
    : home_(home), pool_(std::move(pool)), conn_(std::move(conn)) {}

SharedConnection::~SharedConnection() = default;

Connection::Impl& SharedConnection::impl() noexcept { return *conn_->impl_; }

asio::awaitable<Outcome> SharedConnection::run(std::shared_ptr<SharedConnection> self, std::string sql,
                                               Params params) {
  // Not a coroutine of its own: the statement's caller awaits the initiation directly.
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      Initiation{std::move(self), std::move(sql), std::move(params)}, asio::use_awaitable);
}

void SharedConnection::give_back_unused() {
  asio::post(home_, [self = shared_from_this()] { self->pool_->shared_done(*self); });
}

std::unique_ptr<Connection> SharedConnection::take_connection() noexcept {
  if (conn_) conn_->impl_->busy_ = false;
  return std::move(conn_);
}

void SharedConnection::submit(const std::shared_ptr<Request>& req) {
  if (req->claimed.load(std::memory_order_acquire)) {
    // Cancelled before it was sent: nothing to send, nothing to read.
    pool_->shared_done(*this);
    return;
  }
  if (failed_ || !conn_ || impl().broken()) {
    // Placed on this connection just before it failed: never sent, so it may go to another one.
    req->hand_back(conn_ ? impl().broken_failure() : DbFailure::other("connection is closed"));
    pool_->shared_done(*this);
    return;
  }
  Connection::Impl& c = impl();
  errno = 0;
  if (!c.set_pipeline_mode(true) || !req->run.send(c.raw(), c.statements(), req->sql, req->params, false)) {
    const int err = errno;
    in_flight_.push_back(req);
    fail_all(c.client_failure(err));
    return;
  }
  req->sent = true;
  c.busy_ = true;
  in_flight_.push_back(req);
  if (in_flight_.size() == 1) oldest_changed();
  pump();
}

void SharedConnection::FinishedList::push(Finished f) {
  if (!first) {
    first.emplace(std::move(f));
  } else {
    more.push_back(std::move(f));
  }
}

void SharedConnection::pump(bool from_socket) {
  FinishedList done;
  read_results(done);
  if (!done.first) return;
  // Statements are uncounted before their callers hear of them, and the callers hear of them only
  // now that this connection's state is settled: a caller resumed at once (on this thread, when the
  // result came from the socket) may send its next statement here before deliver_here returns.
  pool_->shared_done(*this, static_cast<std::uint32_t>(1 + done.more.size()), from_socket);
  done.first->req->complete(std::move(done.first->outcome), from_socket);
  for (Finished& f : done.more) f.req->complete(std::move(f.outcome), from_socket);
  if (from_socket) pool_->shared_delivered(*this);
}

void SharedConnection::read_results(FinishedList& done) {
  if (failed_ || !conn_) return;
  Connection::Impl& c = impl();
  PGconn* pg = c.raw();
  errno = 0;
  const int flushed = PQflush(pg);
  if (flushed < 0) return fail_all(c.client_failure(errno));
  // Results are read before anything else, also while sending waits: the server stops reading when
  // the results it sends are not taken.
  bool moved = false;
  while (!in_flight_.empty() && PQisBusy(pg) == 0) {
    const std::shared_ptr<Request> head = in_flight_.front();
    head->run.take(PQgetResult(pg));
    if (PQstatus(pg) == CONNECTION_BAD) {
      const DbFailure* seen = head->run.server_failure();
      DbFailure why = seen != nullptr
                          ? *seen
                          : DbFailure::lost(IoErrorKind::UnexpectedEof, PQerrorMessage(pg));
      return fail_all(std::move(why));
    }
    if (head->run.unrecoverable()) return fail_all(*head->run.failure());
    if (!head->run.done()) continue;
    in_flight_.pop_front();
    moved = true;
    if (head->run.settle(c.statements()) && !head->claimed.load(std::memory_order_acquire)) {
      errno = 0;
      if (!head->run.send(pg, c.statements(), head->sql, head->params, false)) {
        in_flight_.push_back(head);
        return fail_all(c.client_failure(errno));
      }
      in_flight_.push_back(head);
      errno = 0;
      if (PQflush(pg) < 0) return fail_all(c.client_failure(errno));
      continue;
    }
    if (in_flight_.empty()) c.busy_ = false;
    done.push(Finished{head, std::move(head->run).result()});
  }
  if (moved) oldest_changed();
  if (in_flight_.empty()) return;
  if (!reading_ && !writing_) {
    if (auto attached = c.attach_socket(home_); !attached) return fail_all(std::move(attached).error());
  }
  if (flushed > 0 && !writing_) {
    writing_ = true;
    c.socket().async_wait(Wait::wait_write, [self = shared_from_this()](asio::error_code ec) { self->on_writable(ec); });
  }
  if (!reading_) {
    reading_ = true;
    c.socket().async_wait(Wait::wait_read, [self = shared_from_this()](asio::error_code ec) { self->on_readable(ec); });
  }
}

void SharedConnection::on_readable(asio::error_code ec) {
  reading_ = false;
  if (failed_ || !conn_) return;
  if (ec) return fail_all(DbFailure::io(io_error_kind_from_errno(ec.value()), ec.message()));
  errno = 0;
  if (PQconsumeInput(impl().raw()) == 0) return fail_all(impl().client_failure(errno));
  pump(true);
}

void SharedConnection::on_writable(asio::error_code ec) {
  writing_ = false;
  if (failed_ || !conn_) return;
  if (ec) return fail_all(DbFailure::io(io_error_kind_from_errno(ec.value()), ec.message()));
  pump(true);
}

void SharedConnection::fail_all(DbFailure head_failure) {
  if (failed_) return;
  failed_ = true;
  pool_->shared_failed(*this);
  DbFailure others = DbFailure::other("connection is closed");
  if (conn_) {
    (void)impl().fail_and_close(head_failure);
    others = impl().broken_failure();
  }
  // The server's word ending the session reaches the oldest statement in flight, the one it was
  // answering; nothing after it in the pipeline has run since.
  std::optional<DbFailure> ended;
  if (!in_flight_.empty()) ended = in_flight_.front()->run.session_end();
  oldest_waiting_since_.store(0, std::memory_order_relaxed);
  bool first = true;
  for (const auto& req : std::exchange(in_flight_, {})) {
    if (ended && req->sent && !req->run.answered()) {
      // Its own answer had not come: outside a transaction block (which a shared connection never
      // carries across statements) it did not commit, and it may run elsewhere.
      req->hand_back(*ended);
      first = false;
      continue;
    }
    // Only the statement that was running can have caused the failure, and the server may have said
    // why before the connection went (for one answered before the server ended the session, that its
    // commit is unknown); the others just lost their way.
    if (first && req->sent) {
      const DbFailure* seen = req->run.server_failure();
      req->complete(db_fail(seen != nullptr ? *seen : head_failure));
    } else {
      req->complete(db_fail(others));
    }
    first = false;
  }
}

void SharedConnection::oldest_changed() noexcept {
  oldest_waiting_since_.store(in_flight_.empty() ? 0 : steady_nanos(), std::memory_order_relaxed);
}

void SharedConnection::abandoned(const std::shared_ptr<Request>& req) {
  if (failed_ || !conn_ || !req->sent) return;
  if (in_flight_.size() != 1 || in_flight_.front() != req) return;
  // Alone on its connection: stop it on the server and close the connection, as a connection of its
  // own would, rather than keep the connection busy for a result nobody wants.
  if (!pool_->retire_if_alone(*this)) return;
  failed_ = true;
  in_flight_.clear();
  impl().close();
}

}  // namespace tovik::pg::detail
