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

// The server's word ending the session, when one came while the runs were read.
const DbFailure* session_end(const std::vector<StatementRun>& runs) {
  for (const StatementRun& run : runs) {
    if (run.session_end()) return &*run.session_end();
  }
  return nullptr;
}

// The server ended the session outside a transaction block: each statement it answered has its
// answer, and each other, which did not run, the server's word.
std::vector<DbResult<detail::ResultPtr>> answered_before(std::vector<StatementRun>& runs, const DbFailure& end) {
  std::vector<DbResult<detail::ResultPtr>> out;
  out.reserve(runs.size());
  for (StatementRun& run : runs) {
    if (run.answered()) {
      out.push_back(std::move(run).result());
    } else {
      out.push_back(db_fail(end));
    }
  }
  return out;
}

}  // namespace

asio::awaitable<DbResult<std::vector<DbResult<detail::ResultPtr>>>> Connection::Impl::exec_each(
    const std::vector<Statement>& statements) {
  using Out = std::vector<DbResult<detail::ResultPtr>>;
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
                   : DbFailure::io(IoErrorKind::UnexpectedEof, trimmed_error(conn_));
      } else if (run.unrecoverable()) {
        lost = *run.failure();
      }
    }
    if (lost) break;
  }
  if (lost) {
    DbFailure why = fail_and_close(std::move(*lost));
    const DbFailure* end = in_block ? nullptr : session_end(runs);
    if (end == nullptr) co_return db_fail(std::move(why));
    co_return answered_before(runs, *end);
  }
  busy_ = false;

  Out out;
  out.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // A statement whose cached form went stale did not run. Sent again now it would run after the
    // statements behind it, so only the last one is; an earlier one reports the server's error, as a
    // stale statement inside a transaction block does.
    if (runs[i].settle(statements_) && i + 1 == runs.size()) {
      auto again = co_await exec_prepared(statements[i].sql, statements[i].params);
      out.push_back(std::move(again));
    } else {
      out.push_back(std::move(runs[i]).result());
    }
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
