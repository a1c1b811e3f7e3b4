// Several statements in one round trip: libpq's pipeline mode with a sync point after each statement,
// so that the server treats each exactly as a statement sent alone (its own implicit transaction, its
// failure contained by the sync point), while the client waits for the network once.
#include <cerrno>
#include <string>

#include "pg/connection.hpp"
#include "pg/connection_impl.hpp"

namespace tovik::pg {

namespace {

std::string trimmed_error(PGconn* conn) {
  std::string msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// What the server answered to one statement of the batch, gathered until its sync point.
struct Answer {
  detail::ResultPtr kept;
  std::optional<DbFailure> failure;

  DbResult<detail::ResultPtr> take() && {
    if (failure) return db_fail(std::move(*failure));
    if (!kept) return db_fail(DbFailure::other("the server returned no result"));
    return std::move(kept);
  }
};

}  // namespace

asio::awaitable<DbResult<std::vector<DbResult<detail::ResultPtr>>>> Connection::Impl::exec_each(
    const std::vector<Statement>& statements) {
  using Out = std::vector<DbResult<detail::ResultPtr>>;
  if (conn_ == nullptr) co_return db_fail(broken_failure_.value_or(DbFailure::other("connection is closed")));
  if (busy_) co_return db_fail(DbFailure::other("connection is already running a statement"));
  for (const Statement& s : statements) {
    if (auto refused = detail::find_nul(s.sql, &s.params)) co_return db_fail(std::move(*refused));
  }
  if (statements.empty()) co_return Out{};
  if (pending_rollback_) {
    pending_rollback_ = false;
    if (in_transaction()) {
      auto rolled = co_await exec_now("ROLLBACK", nullptr);
      if (!rolled) co_return db_fail(std::move(rolled).error());
    }
  }

  busy_ = true;
  if (PQenterPipelineMode(conn_) == 0) {
    busy_ = false;  // nothing reached the server
    co_return db_fail(client_failure(0));
  }
  for (const Statement& s : statements) {
    errno = 0;
    if (detail::send_statement(conn_, s.sql, &s.params) == 0 || PQpipelineSync(conn_) == 0) {
      // Part of the batch may have gone out: the session's state is unknown.
      DbFailure why = client_failure(errno);
      co_return db_fail(fail_and_close(std::move(why)));
    }
  }
  for (;;) {
    errno = 0;
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) {
      DbFailure why = client_failure(errno);
      co_return db_fail(fail_and_close(std::move(why)));
    }
    auto ready = co_await wait(asio::posix::descriptor_base::wait_write);
    if (!ready) co_return db_fail(fail_and_close(std::move(ready).error()));
  }

  // Per statement: its results, a null marking their end, then the sync point's result. Two nulls in
  // a row would mean libpq has nothing more queued although statements are still unanswered.
  Out out;
  out.reserve(statements.size());
  Answer answer;
  bool after_null = false;
  while (out.size() < statements.size()) {
    while (PQisBusy(conn_) != 0) {
      auto ready = co_await wait(asio::posix::descriptor_base::wait_read);
      if (!ready) co_return db_fail(fail_and_close(std::move(ready).error()));
      errno = 0;
      if (PQconsumeInput(conn_) == 0) {
        DbFailure why = client_failure(errno);
        co_return db_fail(fail_and_close(std::move(why)));
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (PQstatus(conn_) == CONNECTION_BAD) {
        co_return db_fail(fail_and_close(DbFailure::io(IoErrorKind::UnexpectedEof, trimmed_error(conn_))));
      }
      if (after_null) co_return db_fail(fail_and_close(DbFailure::other("the server's answers to a batch ended early")));
      after_null = true;
      continue;
    }
    after_null = false;
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        PQclear(r);
        out.push_back(std::move(answer).take());
        answer = Answer{};
        break;
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!answer.failure) answer.kept = detail::ResultPtr(r, detail::ResultDeleter{}); else PQclear(r);
        break;
      case PGRES_FATAL_ERROR:
        if (!answer.failure) {
          const bool from_server = PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr;
          answer.failure = from_server ? detail::result_failure(r) : DbFailure::other(PQresultErrorMessage(r));
        }
        PQclear(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        // Only after a failure before the same sync point, which the statement's answer holds already.
        if (!answer.failure) answer.failure = DbFailure::other("statement skipped after an earlier failure");
        PQclear(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        co_return db_fail(fail_and_close(DbFailure::other("COPY is not supported by this client")));
      default:
        PQclear(r);
        break;
    }
  }
  if (PQexitPipelineMode(conn_) == 0) {
    co_return db_fail(fail_and_close(DbFailure::other("could not leave pipeline mode: " + trimmed_error(conn_))));
  }
  busy_ = false;
  if (PQstatus(conn_) == CONNECTION_BAD) {
    co_return db_fail(fail_and_close(DbFailure::io(IoErrorKind::UnexpectedEof, trimmed_error(conn_))));
  }
  co_return std::move(out);
}

asio::awaitable<DbResult<std::vector<DbResult<Rows>>>> Connection::run_each(std::vector<Statement> statements) {
  auto answers = co_await impl_->exec_each(statements);
  if (!answers) co_return db_fail(std::move(answers).error());
  std::vector<DbResult<Rows>> out;
  out.reserve(answers->size());
  for (auto& a : *answers) {
    if (a) {
      out.emplace_back(Rows(std::move(*a)));
    } else {
      out.emplace_back(db_fail(std::move(a).error()));
    }
  }
  co_return out;
}

}  // namespace tovik::pg
