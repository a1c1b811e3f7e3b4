#include "pg/statement_run.hpp"

#include <cstring>

namespace tovik::pg {

namespace {

// Binding parameters without allocating for the common short lists.
template <std::size_t N>
struct ParamArrays {
  explicit ParamArrays(const Params& params) : n(params.size()) {
    if (n > N) {
      heap_values.resize(n); heap_lengths.resize(n); heap_formats.resize(n); heap_types.resize(n);
      values = heap_values.data(); lengths = heap_lengths.data(); formats = heap_formats.data(); types = heap_types.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Param& p = params[i];
      types[i] = p.oid();
      formats[i] = 1;
      if (p.is_null()) {
        values[i] = nullptr;
        lengths[i] = 0;
      } else {
        const std::string_view d = p.data();
        // libpq wants a non-null pointer for a non-NULL value, even an empty one.
        values[i] = d.data() != nullptr ? d.data() : "";
        lengths[i] = static_cast<int>(d.size());
      }
    }
  }
  std::size_t n;
  const char* stack_values[N];
  int stack_lengths[N];
  int stack_formats[N];
  Oid stack_types[N];
  const char** values = stack_values;
  int* lengths = stack_lengths;
  int* formats = stack_formats;
  Oid* types = stack_types;
  std::vector<const char*> heap_values;
  std::vector<int> heap_lengths, heap_formats;
  std::vector<Oid> heap_types;
};

// Errors of a statement that ran from the cache and is no longer what was prepared: its result type
// changed under a cached plan (feature_not_supported, raised before execution), or the session lost it
// (invalid_sql_statement_name, after a DEALLOCATE ALL or DISCARD ALL sent as a statement).
bool stale_statement(const DbFailure& f) { return f.is_server("0A000") || f.is_server("26000"); }

}  // namespace

DbFailure result_failure(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
  // The untranslated severity: the localised one depends on the server's language.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const bool fatal = severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
  std::string message = primary ? primary : PQresultErrorMessage(r);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return DbFailure::server(state ? state : "", std::move(message), constraint ? constraint : "",
                           fatal ? DbFailure::Severity::Fatal : DbFailure::Severity::Error);
}

StatementRun::Step StatementRun::step_at(std::size_t i) const noexcept {
  if (deallocations_ > 0) {
    if (i < deallocations_) return Step::Deallocate;
    if (i == deallocations_) return Step::Sync;
    i -= deallocations_ + 1;
  }
  if (fresh_) {
    if (i == 0) return Step::Prepare;
    --i;
  }
  return i == 0 ? Step::Execute : Step::Sync;
}

bool StatementRun::send(PGconn* conn, StatementCache& cache, const std::string& sql, const Params& params,
                        bool in_block) {
  deallocations_ = 0;
  step_ = 0;
  fresh_ = false;
  in_block_ = in_block;
  unrecoverable_ = false;
  answered_ = false;
  kept_.reset();
  failure_.reset();
  prepare_failure_.reset();
  session_end_.reset();

  if (!in_block && cache.has_to_deallocate()) {
    for (const std::string& name : cache.take_to_deallocate()) {
      const std::string text = "DEALLOCATE " + name;
      if (PQsendQueryParams(conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) return false;
      ++deallocations_;
    }
    if (PQpipelineSync(conn) == 0) return false;
  }
  ParamArrays<8> a(params);
  const int n = static_cast<int>(a.n);
  stmt_ = cache.find(sql, params);
  if (!stmt_) {
    stmt_ = cache.insert(sql, params);
    fresh_ = true;
    if (PQsendPrepare(conn, stmt_->name.c_str(), sql.c_str(), n, a.types) == 0) return false;
  }
  if (PQsendQueryPrepared(conn, stmt_->name.c_str(), n, a.values, a.lengths, a.formats, 1) == 0) return false;
  return PQpipelineSync(conn) != 0;
}

void StatementRun::take(PGresult* r) {
  const Step step = step_at(step_);
  if (r != nullptr && PQresultStatus(r) == PGRES_FATAL_ERROR && PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr) {
    // Whichever step it lands on, an error ending the session is no answer to this statement. An error
    // of its own, at its prepare as at its execution, is: the statement must keep it.
    DbFailure seen = result_failure(r);
    if (seen.ends_session()) {
      session_end_ = std::move(seen);
      if (!failure_) failure_ = ended_failure();
    } else if (step == Step::Execute || step == Step::Prepare) {
      answered_ = true;
    }
  } else if (r != nullptr && step == Step::Execute && PQresultStatus(r) != PGRES_FATAL_ERROR &&
             PQresultStatus(r) != PGRES_PIPELINE_ABORTED) {
    // An error without a SQLSTATE, or the execution skipped behind an earlier error, is libpq's own
    // word (after the server ended the session during the prepare, say): no answer of the server's.
    answered_ = true;
  }
  if (step == Step::Sync) {
    // A sync point answers with one result and no end marker. Anything else here means the stream
    // and this run disagree; the session cannot be trusted after that.
    if (r == nullptr || PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
      unrecoverable_ = true;
      if (!failure_) failure_ = DbFailure::other("unexpected result from the server in a pipeline");
    }
    if (r != nullptr) PQclear(r);
    ++step_;
    return;
  }
  if (r == nullptr) {
    ++step_;
    return;
  }
  switch (PQresultStatus(r)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      if (step == Step::Execute && !failure_) {
        kept_ = detail::ResultPtr(r, detail::ResultDeleter{});
        return;
      }
      break;
    case PGRES_FATAL_ERROR:
      if (step == Step::Deallocate) break;  // a name the server no longer had: nothing to undo
      if (!failure_) {
        const bool from_server = PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr;
        failure_ = from_server ? result_failure(r) : DbFailure::of_client(PQresultErrorMessage(r));
        if (step == Step::Prepare) prepare_failure_ = failure_;
      }
      break;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      // COPY would need a protocol of its own; the session cannot be brought back to idle here.
      unrecoverable_ = true;
      failure_ = DbFailure::other("COPY is not supported by this client");
      break;
    default:  // PGRES_PIPELINE_ABORTED: behind a failure already recorded
      break;
  }
  PQclear(r);
}

DbFailure StatementRun::ended_failure() const {
  // Its answer arrived, and outside a transaction block it commits at its sync point, which the server
  // ended the session at instead: whether that commit went through is unknown, so the statement can
  // neither count as done nor run again.
  if (answered_ && !in_block_) {
    return DbFailure::other("the server ended the session before the statement's commit was confirmed");
  }
  return *session_end_;
}

bool StatementRun::settle(StatementCache& cache) {
  if (prepare_failure_) {
    stmt_->prepare_failure = prepare_failure_;
    cache.erase(stmt_, false);
    return false;
  }
  if (!failure_ || fresh_ || !stale_statement(*failure_)) return false;
  if (failure_->is_server("26000") && stmt_->prepare_failure) {
    // Prepared by another statement of the same pipeline, which the server refused: that is this
    // statement's failure too.
    failure_ = stmt_->prepare_failure;
    return false;
  }
  cache.erase(stmt_, failure_->is_server("0A000"));
  // Inside a transaction block the failure has spoiled the transaction: it is the caller's to see.
  if (in_block_ || retried_) return false;
  retried_ = true;
  return true;
}

DbResult<detail::ResultPtr> StatementRun::result() && {
  if (failure_) return db_fail(std::move(*failure_));
  if (!kept_) return db_fail(DbFailure::other("the server returned no result"));
  return std::move(kept_);
}

}  // namespace tovik::pg
