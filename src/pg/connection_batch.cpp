// Several statements in one round trip: each goes out as exec_prepared would send it alone (prepared
// once per session, executed, a sync point of its own), so the server treats each exactly as a
// statement sent alone, while the client flushes once and waits for the network once.
#include <cerrno>
#include <string>

#include "pg/connection.hpp"
#include "pg/connection_impl.hpp"

namespace tovik::pg {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

std::string trimmed_error(PGconn* conn) {
  std::string msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

// The server ended the session outside a transaction block while the runs were read. What ran is
// decided by position in the stream: the server answers in order, so every statement before the one
// its end landed on was answered in full and keeps its own outcome (its answer or its own error). That
// one keeps its own outcome too when it had one (an error of its own, or an answer whose commit the end
// left unconfirmed); if it had none, it did not run. No statement after it ran.
BatchAnswers answered_before(std::vector<StatementRun>& runs) {
  std::size_t ended_at = 0;
  while (ended_at < runs.size() && !runs[ended_at].session_end()) ++ended_at;
  BatchAnswers out;
  out.results.reserve(runs.size());
  if (ended_at == runs.size()) return out;  // not reached: the caller saw an end
  const DbFailure end = *runs[ended_at].session_end();
  out.unrun_from = runs[ended_at].ended_unanswered() ? ended_at : ended_at + 1;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i < out.unrun_from) {
      out.results.push_back(std::move(runs[i]).result());
    } else {
      out.results.push_back(db_fail(end));
    }
  }
  return out;
}

// Whether the server ended the session while the runs were read.
bool session_ended(const std::vector<StatementRun>& runs) {
  for (const StatementRun& run : runs) {
    if (run.session_end()) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<DbResult<BatchAnswers>> Connection::Impl::exec_each(const std::vector<Statement>& statements) {
  using Out = BatchAnswers;
  if (conn_ == nullptr) co_return db_fail(broken_failure());
  if (busy_) co_return db_fail(DbFailure::other("connection is already running a statement"));
  for (const Statement& s : statements) {
    if (auto checked = check_statement(s.sql, &s.params); !checked) co_return db_fail(std::move(checked).error());
  }
  if (statements.empty()) co_return Out{};
  if (pending_rollback_) {
    pending_rollback_ = false;
    if (in_transaction()) {
      if (!set_pipeline_mode(false)) co_return db_fail(fail_and_close(client_failure(0)));
      auto rolled = co_await exec_now("ROLLBACK");
      if (!rolled) co_return db_fail(std::move(rolled).error());
    }
  }

  const bool in_block = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  if (!set_pipeline_mode(true)) co_return db_fail(fail_and_close(client_failure(0)));
  busy_ = true;
  std::vector<StatementRun> runs(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    errno = 0;
    if (!runs[i].send(conn_, statements_, statements[i].sql, statements[i].params, in_block)) {
      // Part of the pipeline may have gone out: the session's state is unknown.
      const int err = errno;
      DbFailure why = client_failure(err);
      co_return db_fail(fail_and_close(std::move(why)));
    }
  }
  if (auto flushed = co_await flush_all(); !flushed) co_return db_fail(std::move(flushed).error());
  std::optional<DbFailure> lost;
  for (StatementRun& run : runs) {
    while (!lost && !run.done()) {
      while (!lost && PQisBusy(conn_) != 0) {
        auto ready = co_await wait(Wait::wait_read);
        if (!ready) {
          lost = std::move(ready).error();
          break;
        }
        errno = 0;
        if (PQconsumeInput(conn_) == 0) lost = client_failure(errno);
      }
      if (lost) break;
      run.take(PQgetResult(conn_));
      if (PQstatus(conn_) == CONNECTION_BAD) {
        const DbFailure* seen = run.server_failure();
        lost = seen != nullptr
                   ? *seen
                   : DbFailure::lost(IoErrorKind::UnexpectedEof, trimmed_error(conn_));
      } else if (run.unrecoverable()) {
        lost = *run.failure();
      }
    }
    if (lost) break;
  }
  if (lost) {
    DbFailure why = fail_and_close(std::move(*lost));
    if (in_block || !session_ended(runs)) co_return db_fail(std::move(why));
    co_return answered_before(runs);
  }
  busy_ = false;

  Out out;
  out.unrun_from = runs.size();
  out.results.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // A statement whose cached form went stale did not run. Sent again now it would run after the
    // statements behind it, so only the last one is; an earlier one reports the server's error, as a
    // stale statement inside a transaction block does.
    if (runs[i].settle(statements_) && i + 1 == runs.size()) {
      auto again = co_await exec_prepared(statements[i].sql, statements[i].params);
      out.results.push_back(std::move(again));
    } else {
      out.results.push_back(std::move(runs[i]).result());
    }
  }
  co_return std::move(out);
}

asio::awaitable<DbResult<std::vector<DbResult<Rows>>>> Connection::run_each(std::vector<Statement> statements) {
  auto answers = co_await impl_->exec_each(statements);
  if (!answers) co_return db_fail(std::move(answers).error());
  std::vector<DbResult<Rows>> out;
  out.reserve(answers->results.size());
  for (auto& a : answers->results) {
    if (a) {
      out.emplace_back(Rows(std::move(*a)));
    } else {
      out.emplace_back(db_fail(std::move(a).error()));
    }
  }
  co_return out;
}

}  // namespace tovik::pg
