#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "pg/db_failure.hpp"
#include "pg/rows.hpp"
#include "pg/statement_cache.hpp"
#include "pg/value.hpp"

namespace tovik::pg {

// One statement sent on a session in pipeline mode with the prepared-statement cache, and the reading
// of what the server answers to it. Sent as: the deallocations the cache asks for with a sync point of
// their own (so that nothing of them can touch the statement), then the prepare when the statement is
// not cached yet, the execution, and a sync point, so that a failure ends at that sync point and
// touches no statement sent after it.
class StatementRun {
 public:
  // Sends the statement on `conn`, which is in pipeline mode (again, after settle() asked for it). `in_block`: the session is inside a
  // transaction block, where a deallocation could fail and spoil the caller's transaction (they wait)
  // and where a statement that failed cannot simply be run again. False when a libpq call refused;
  // the session is then in an unknown state and must be closed.
  bool send(PGconn* conn, StatementCache& cache, const std::string& sql, const Params& params, bool in_block);

  // Takes the next result libpq handed out (null at the end of one step's results). Call while
  // !done(); the run takes ownership of `r`.
  void take(PGresult* r);
  bool done() const noexcept { return step_ == step_count(); }
  // The server answered in a way this client cannot go on from (COPY): the session must be closed.
  bool unrecoverable() const noexcept { return unrecoverable_; }
  // The failure reported so far, if any.
  const std::optional<DbFailure>& failure() const noexcept { return failure_; }
  // failure() when the server's word decided it (its error, or its ending the session with what had
  // arrived before), null for the client's own: the server's word stands when the connection then goes.
  const DbFailure* server_failure() const noexcept {
    return failure_ && (failure_->kind() == DbFailure::Kind::Server || session_end_) ? &*failure_ : nullptr;
  }
  // The statement's own outcome arrived: the execution's rows or command status, or an error of its own
  // (its prepare's or its execution's), as opposed to nothing yet or the server ending the session in
  // its place.
  bool answered() const noexcept { return answered_; }
  // The server ended the session (session_end()) before the statement's own outcome arrived: outside
  // a transaction block it did not run, and it may run elsewhere.
  bool ended_unanswered() const noexcept { return session_end_.has_value() && !answered_; }
  // The server's error that ended the session, when one came while this run was read (DbFailure::
  // ends_session: a FATAL, never an ERROR of the same code). A statement not answered() before it did
  // not commit outside a transaction block,
  // and fails with that error; one answered() with a success outside a block fails with Other "the
  // server ended the session before the statement's commit was confirmed" (its sync point, where it
  // commits, was not reached or not confirmed); one that failed of itself keeps its own error.
  const std::optional<DbFailure>& session_end() const noexcept { return session_end_; }

  // Once done(): updates the cache (a statement the server refused to prepare, or whose cached plan
  // went stale, leaves it). True when the statement should be sent again: its cached form was stale
  // (the table under it changed shape, or the session lost it) and nothing of it can have run.
  bool settle(StatementCache& cache);
  // Once done(): the outcome.
  DbResult<detail::ResultPtr> result() &&;

 private:
  enum class Step : std::uint8_t { Deallocate, Prepare, Execute, Sync };

  // The steps follow from what was sent, so a run keeps no list of them (one allocation fewer on
  // every statement): `deallocations_` DEALLOCATEs and their sync point, the prepare when `fresh_`,
  // the execution and its sync point.
  Step step_at(std::size_t i) const noexcept;
  // The run's failure once the server has ended the session (session_end_ is set).
  DbFailure ended_failure() const;
  std::size_t step_count() const noexcept {
    return (deallocations_ > 0 ? deallocations_ + 1 : 0) + (fresh_ ? 3 : 2);
  }

  std::size_t deallocations_ = 0;
  std::size_t step_ = 0;
  std::shared_ptr<PreparedStatement> stmt_;
  bool fresh_ = false;
  bool in_block_ = false;
  bool unrecoverable_ = false;
  bool retried_ = false;
  bool answered_ = false;
  detail::ResultPtr kept_;
  std::optional<DbFailure> failure_;
  std::optional<DbFailure> prepare_failure_;
  std::optional<DbFailure> session_end_;
};

// The server's error in a result as a DbFailure (SQLSTATE, primary message, constraint).
DbFailure result_failure(const PGresult* r);

}  // namespace tovik::pg
