/*
 * Drives libpq's non-blocking interface from Asio coroutines, so a statement waits for its socket
 * without holding a thread. Connection and Transaction send every statement through Impl::exec,
 * which first runs a rollback still owed by a dropped transaction, then picks exec_prepared in
 * pipeline mode for calls with parameters or exec_now for scripts. Both set busy_, flush, and
 * alternate between wait() and reading results. A wait that fails or is cancelled midway closes
 * the session, because its unread answers would otherwise be taken for the next statement's.
 */
#include "pg/connection.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pg/connection_impl.hpp"
#include "rt/cancelled.hpp"
#include "rt/runtime.hpp"
#include "rt/start_failure.hpp"

namespace tovik::pg {

namespace {

using Wait = asio::posix::descriptor_base::wait_type;

std::string trimmed_message(PGconn* conn) {
  std::string msg = conn ? PQerrorMessage(conn) : "connection is closed";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

}  // namespace

// Both texts and parameters are checked before anything is sent, so a rejected statement leaves
// the session as it was. The SQL goes to libpq as a C string, which would end silently at an
// embedded zero. Parameters are reported by their SQL number: index 0 is "$1".
DbStatus check_statement(const std::string& sql, const Params* params) {
  if (sql.find('\0') != std::string::npos) {
    return db_fail(DbFailure::other("SQL text holds U+0000, which PostgreSQL cannot store"));
  }
  if (params != nullptr) {
    for (std::size_t i = 0; i < params->size(); ++i) {
      if ((*params)[i].holds_nul()) {
        return db_fail(DbFailure::other("parameter $" + std::to_string(i + 1) +
                                        " holds U+0000, which PostgreSQL text cannot store"));
      }
    }
  }
  return {};
}

DbFailure cancelled_failure() { return DbFailure::other("operation cancelled"); }

// Running out of descriptors (EMFILE for the process, ENFILE for the system) or memory is a
// shortage on this machine, so it is reported as refused instead of as an I/O failure of the
// connection; detail is not used then.
DbFailure socket_failure(int error_number, std::string detail) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOMEM: return DbFailure::refused(rt::StartFailure(kConnectionResource, error_number));
    default: return DbFailure::io(io_error_kind_from_errno(error_number), std::move(detail));
  }
}

// There is no early exit, so the last of several equal keywords wins.
std::optional<std::string> ConnectOptions::get(std::string_view keyword) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs) {
    if (k == keyword) out = v;
  }
  return out;
}

// Every earlier entry goes first, so the keyword ends up present once, at the end. The erase has
// to precede the move, since it still compares against keyword.
void ConnectOptions::set(std::string keyword, std::string value) {
  std::erase_if(pairs, [&](const auto& p) { return p.first == keyword; });
  pairs.emplace_back(std::move(keyword), std::move(value));
}

DbResult<ConnectOptions> parse_connection_string(const std::string& conninfo) {
  if (conninfo.find('\0') != std::string::npos) {
    return db_fail(DbFailure::other("connection string holds a zero byte"));
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    // libpq quotes the part it could not read, which may be the password or the whole URL.
    return db_fail(DbFailure::other(std::move(msg)).without_password_of(conninfo));
  }
  ConnectOptions out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // A null value marks a keyword the string did not mention; it is left out, while one given as
    // empty is kept.
    if (o->val != nullptr) out.pairs.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

// --- Impl -------------------------------------------------------------------------------------------

DbStatus Connection::Impl::register_socket(const asio::any_io_executor& ex, int fd) {
  asio::error_code ec;
  try {
    // A descriptor's executor is fixed when it is constructed, so another context needs a new
    // object. Replacing an object that still holds a socket would close that socket under libpq,
    // which is why both callers release it first.
    if (ex != sock_.get_executor()) sock_ = asio::posix::stream_descriptor(ex);
    sock_.assign(fd, ec);
  } catch (...) {
    // Memory for the registration, or a context whose event loop was never made and cannot be.
    return db_fail(DbFailure::refused(rt::start_failure_of_current_exception(kConnectionResource)));
  }
  if (ec) return db_fail(socket_failure(ec.value(), ec.message()));
  return {};
}

// The number is asked from libpq again because libpq may switch to a new socket while it connects.
DbStatus Connection::Impl::rewrap_socket() {
  release_socket();
  const int fd = PQsocket(conn_);
  if (fd < 0) return db_fail(DbFailure::other("connection has no socket"));
  return register_socket(sock_.get_executor(), fd);
}

DbStatus Connection::Impl::attach_socket(asio::execution_context& ctx) {
  if (!sock_.is_open() || &ctx == &asio::query(sock_.get_executor(), asio::execution::context)) return {};
  // Every runtime context is an io_context: the runtime runs nothing else.
  auto& io = static_cast<asio::io_context&>(ctx);
  // The same descriptor moves from the old context's event loop to the new one; it is neither
  // closed nor duplicated.
  const int fd = sock_.release();
  return register_socket(io.get_executor(), fd);
}

bool Connection::Impl::socket_on(const asio::execution_context& ctx) const noexcept {
  return &ctx == &asio::query(const_cast<asio::posix::stream_descriptor&>(sock_).get_executor(),
                              asio::execution::context);
}

// Takes the socket out of the event loop without closing it: libpq owns the descriptor and closes
// it in PQfinish.
void Connection::Impl::release_socket() noexcept {
  if (sock_.is_open()) {
    try {
      (void)sock_.release();
    } catch (...) {
    }
  }
}

asio::awaitable<DbStatus> Connection::Impl::wait(Wait what) {
  // A cancellation emitted while we were not waiting would not stop the wait about to start.
  if (co_await rt::cancelled()) {
    co_return db_fail(cancelled_failure());
  }
  // A pooled connection serves operations of every worker: register its socket with the waiting
  // operation's own io_context, so the thread that gets the event is the one that runs the operation.
  const auto ex = co_await asio::this_coro::executor;
  if (auto attached = attach_socket(asio::query(ex, asio::execution::context)); !attached) {
    co_return db_fail(std::move(attached).error());
  }
  auto [ec] = co_await sock_.async_wait(what, asio::experimental::as_tuple(asio::use_awaitable));
  // Checked before ec, so a wait aborted by cancellation is reported as cancelled and not as an
  // I/O error. Cancellation also wins when the socket became ready at the same moment.
  if (co_await rt::cancelled()) {
    co_return db_fail(cancelled_failure());
  }
  if (ec) co_return db_fail(DbFailure::io(io_error_kind_from_errno(ec.value()), ec.message()));
  co_return DbStatus{};
}

// The PGcancel object holds its own copy of what the request needs, so it stays usable after
// close() has freed the connection. Exactly one side frees it: the submitted job, or this function
// when the job was not accepted.
void Connection::Impl::send_cancel() noexcept {
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) return;
  // PQcancel opens a connection of its own and blocks, so it runs on the blocking pool. Nothing waits
  // for it: the session is being closed anyway, the request only stops the statement early.
  // Without a thread for it (or a runtime, in a forked child), the request is not sent; the statement
  // ends with the session.
  bool sent = false;
  try {
    sent = rt::runtime()
               .blocking()
               .submit([cancel] {
                 char buf[256];
                 (void)PQcancel(cancel, buf, sizeof buf);
                 PQfreeCancel(cancel);
               })
               .has_value();
  } catch (...) {
  }
  if (!sent) PQfreeCancel(cancel);
}

// The order matters: the cancel object needs a live conn_, and the socket must leave the event
// loop before PQfinish closes it, since the system may reuse the number at once. A second call
// does nothing, and a reason recorded earlier is kept.
void Connection::Impl::close() noexcept {
  if (conn_ == nullptr) return;
  if (busy_) send_cancel();
  release_socket();
  PQfinish(conn_);
  conn_ = nullptr;
  busy_ = false;
  if (!broken_failure_) broken_failure_ = DbFailure::other("connection is closed");
}

// The caller gets why unchanged, while later users get broken_failure_, which the first failure
// fixes. After a cancelled statement, for example, its caller hears "operation cancelled" and the
// next one "connection is closed".
DbFailure Connection::Impl::fail_and_close(DbFailure why) {
  if (!broken_failure_) {
    // What the connection's later users hear: why it was lost, when that was the machine's doing.
    const bool lost = why.kind() == DbFailure::Kind::Io || why.kind() == DbFailure::Kind::Refused ||
                      why.kind() == DbFailure::Kind::OutOfMemory;
    broken_failure_ = lost ? why : DbFailure::other("connection is closed");
  }
  close();
  return why;
}

// Callers set errno to 0 before the libpq call and pass on its value right after, before anything
// overwrites it. A bad connection with 0 means the stream ended without a system error, hence
// UnexpectedEof. The message is copied first because closing frees it. If the session is still
// good, it stays open and only the statement fails.
DbFailure Connection::Impl::client_failure(int saved_errno) {
  if (conn_ == nullptr) return DbFailure::other("connection is closed");
  std::string msg = trimmed_message(conn_);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    const IoErrorKind kind = saved_errno == 0 ? IoErrorKind::UnexpectedEof : io_error_kind_from_errno(saved_errno);
    return fail_and_close(DbFailure::lost(kind, std::move(msg)));
  }
  return DbFailure::of_client(std::move(msg));
}

// A pending rollback alone rules out reuse, and so does an open or failed transaction block, which
// PQTRANS_IDLE excludes.
bool Connection::Impl::reusable() const noexcept {
  return conn_ != nullptr && !busy_ && !pending_rollback_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

// PQTRANS_INERROR counts too: a failed block stays open until it is rolled back. While a statement
// is running the status is PQTRANS_ACTIVE and the answer is false.
bool Connection::Impl::in_transaction() const noexcept {
  if (conn_ == nullptr) return false;
  const auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool Connection::Impl::still_alive() noexcept {
  if (conn_ == nullptr) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) return false;
  // The zero timeout makes this a check without waiting. Anything but 0 ends the connection:
  // readable input, a hang-up, or a failure of poll itself.
  if (::poll(&p, 1, 0) == 0) return true;
  // An idle session is sent something unasked mostly when the server is ending it (an error, then the
  // end of the stream, which may not have arrived yet): such a connection is not handed out again.
  fail_and_close(DbFailure::io(IoErrorKind::ConnectionAborted, "idle connection received unexpected input"));
  return false;
}

DbResult<std::vector<Connection::Notification>> Connection::Impl::take_notifications() {
  if (conn_ == nullptr) return db_fail(broken_failure_.value_or(DbFailure::other("connection is closed")));
  if (busy_) return db_fail(DbFailure::other("connection is already running a statement"));
  errno = 0;
  if (PQconsumeInput(conn_) == 0) {
    const int saved_errno = errno;
    return db_fail(client_failure(saved_errno));
  }
  std::vector<Connection::Notification> received;
  while (PGnotify* n = PQnotifies(conn_)) {
    received.push_back(Connection::Notification{n->relname, n->extra != nullptr ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  return received;
}

// The checks come before pending_rollback_ is cleared, so a rejected statement leaves the rollback
// owed to the next one. The ROLLBACK runs only if a block is really open, and if it fails the
// caller's statement is not sent.
asio::awaitable<DbResult<detail::ResultPtr>> Connection::Impl::exec(const std::string& sql, const Params* params) {
  if (conn_ == nullptr) co_return db_fail(broken_failure_.value_or(DbFailure::other("connection is closed")));
  if (busy_) co_return db_fail(DbFailure::other("connection is already running a statement"));
  if (auto checked = check_statement(sql, params); !checked) co_return db_fail(std::move(checked).error());
  if (pending_rollback_) {
    pending_rollback_ = false;
    if (in_transaction()) {
      if (!set_pipeline_mode(false)) co_return db_fail(fail_and_close(client_failure(0)));
      auto rolled = co_await exec_now("ROLLBACK");
      if (!rolled) co_return db_fail(std::move(rolled).error());
    }
  }
  // The pointer decides, not the number of parameters: query() with an empty Params still takes
  // the prepared path.
  if (params != nullptr) co_return co_await exec_prepared(sql, *params);
  // Pipeline mode carries only the extended query protocol, while exec_now uses the simple one,
  // which accepts several statements in one text. The prepared path leaves the mode on, so it is
  // switched off here.
  if (!set_pipeline_mode(false)) co_return db_fail(fail_and_close(client_failure(0)));
  if (statements_.has_to_deallocate() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // A session that runs its statements inside transaction blocks only never gets to deallocate on
    // the prepared path; the script about to run outside one (a BEGIN, mostly) does it first. A name
    // the server lost already is no failure of the caller's.
    std::string text;
    for (const std::string& name : statements_.take_to_deallocate()) text += "DEALLOCATE " + name + ";";
    auto dropped = co_await exec_now(text);
    if (!dropped && conn_ == nullptr) co_return db_fail(std::move(dropped).error());
  }
  co_return co_await exec_now(sql);
}

// An aborted pipeline counts as on. libpq refuses to leave the mode while results are outstanding,
// which shows up as false.
bool Connection::Impl::set_pipeline_mode(bool on) noexcept {
  const bool is_on = PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  if (is_on == on) return true;
  return (on ? PQenterPipelineMode(conn_) : PQexitPipelineMode(conn_)) != 0;
}

// PQflush returns 1 while data is left because the socket accepts no more, so the loop waits for
// it to become writable and tries again. An empty buffer ends it at once.
asio::awaitable<DbStatus> Connection::Impl::flush_all() {
  for (;;) {
    errno = 0;
    const int flushed = PQflush(conn_);
    if (flushed == 0) co_return DbStatus{};
    if (flushed < 0) co_return db_fail(client_failure(errno));
    auto ready = co_await wait(Wait::wait_write);
    if (!ready) co_return db_fail(fail_and_close(std::move(ready).error()));
  }
}

asio::awaitable<DbResult<detail::ResultPtr>> Connection::Impl::exec_prepared(const std::string& sql,
                                                                          const Params& params) {
  StatementRun run;
  for (;;) {
    // Read before sending, because the status turns to active once a statement is under way, and
    // read again on each round.
    const bool in_block = PQtransactionStatus(conn_) != PQTRANS_IDLE;
    if (!set_pipeline_mode(true)) co_return db_fail(fail_and_close(client_failure(0)));
    busy_ = true;
    errno = 0;
    if (!run.send(conn_, statements_, sql, params, in_block)) {
      // Part of the pipeline may have gone out: the session's state is unknown.
      const int err = errno;
      DbFailure why = client_failure(err);
      co_return db_fail(fail_and_close(std::move(why)));
    }
    if (auto flushed = co_await flush_all(); !flushed) co_return db_fail(std::move(flushed).error());
    while (!run.done()) {
      // PQgetResult would block the runtime thread while libpq is still busy, so input is awaited
      // and consumed until it can answer at once.
      while (PQisBusy(conn_) != 0) {
        auto ready = co_await wait(Wait::wait_read);
        if (!ready) co_return db_fail(fail_and_close(std::move(ready).error()));
        errno = 0;
        if (PQconsumeInput(conn_) == 0) co_return db_fail(client_failure(errno));
      }
      run.take(PQgetResult(conn_));
      if (PQstatus(conn_) == CONNECTION_BAD) {
        // The server ended the session (it sent its error first, or the stream just stopped).
        const DbFailure* seen = run.server_failure();
        DbFailure why = seen != nullptr
                            ? *seen
                            : DbFailure::io(IoErrorKind::UnexpectedEof, trimmed_message(conn_));
        co_return db_fail(fail_and_close(std::move(why)));
      }
      if (run.unrecoverable()) co_return db_fail(fail_and_close(*run.failure()));
    }
    busy_ = false;
    // When settle returns true, the same statement is sent again with the same run object;
    // otherwise the run's result or failure is handed out.
    if (!run.settle(statements_)) co_return std::move(run).result();
  }
}

// Expects pipeline mode to be off already. The text may hold several statements; on success the
// caller gets the last result kept, and on failure the first error.
asio::awaitable<DbResult<detail::ResultPtr>> Connection::Impl::exec_now(const std::string& sql) {
  busy_ = true;
  errno = 0;
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    const int err = errno;
    busy_ = false;  // nothing reached the server
    co_return db_fail(client_failure(err));
  }
  if (auto flushed = co_await flush_all(); !flushed) co_return db_fail(std::move(flushed).error());

  detail::ResultPtr kept;
  std::optional<DbFailure> first_error;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      auto ready = co_await wait(Wait::wait_read);
      if (!ready) co_return db_fail(fail_and_close(std::move(ready).error()));
      errno = 0;
      if (PQconsumeInput(conn_) == 0) co_return db_fail(client_failure(errno));
    }
    PGresult* r = PQgetResult(conn_);
    // Null means the whole text is finished. Stopping earlier would leave results unread, and
    // libpq would refuse the next statement.
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        // Each success replaces the one before: for "SELECT 1; SELECT 2" the second result
        // remains.
        if (!first_error) kept = detail::ResultPtr(r, detail::ResultDeleter{}); else PQclear(r);
        break;
      case PGRES_FATAL_ERROR:
        if (!first_error) {
          // An error without an SQLSTATE was made by libpq itself, not sent by the server.
          const bool from_server = PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr;
          first_error = from_server ? result_failure(r) : DbFailure::of_client(PQresultErrorMessage(r));
        }
        PQclear(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // COPY would need a protocol of its own; the session cannot be brought back to idle here.
        PQclear(r);
        co_return db_fail(fail_and_close(DbFailure::other("COPY is not supported by this client")));
      default:
        PQclear(r);
        break;
    }
  }
  busy_ = false;
  if (PQstatus(conn_) == CONNECTION_BAD) {
    // The server ended the session (it sent its error first, or the stream just stopped).
    DbFailure why = first_error ? *first_error : DbFailure::lost(IoErrorKind::UnexpectedEof, trimmed_message(conn_));
    co_return db_fail(fail_and_close(std::move(why)));
  }
  if (first_error) co_return db_fail(std::move(*first_error));
  // An empty text still yields PGRES_EMPTY_QUERY, so this is reached only if no result came or
  // each had a status the switch discards.
  if (!kept) co_return db_fail(DbFailure::other("the server returned no result"));
  co_return kept;
}

// --- Connection -------------------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

// Both arguments are taken by value and live in the coroutine's frame, so the references exec
// works with stay valid across its waits.
asio::awaitable<DbResult<Rows>> Connection::query(std::string sql, Params params) {
  auto r = co_await impl_->exec(sql, &params);
  if (!r) co_return db_fail(std::move(r).error());
  co_return Rows(std::move(*r));
}

asio::awaitable<DbResult<std::uint64_t>> Connection::execute(std::string sql, Params params) {
  auto r = co_await impl_->exec(sql, &params);
  if (!r) co_return db_fail(std::move(r).error());
  co_return Rows(std::move(*r)).affected();
}

asio::awaitable<DbResult<Row>> Connection::fetch_one(std::string sql, Params params) {
  auto r = co_await impl_->exec(sql, &params);
  if (!r) co_return db_fail(std::move(r).error());
  Rows rows(std::move(*r));
  // Further rows are not an error; the first one is returned.
  if (rows.empty()) co_return db_fail(DbFailure::other("query returned no rows"));
  co_return rows[0];
}

asio::awaitable<DbResult<std::optional<Row>>> Connection::fetch_optional(std::string sql, Params params) {
  auto r = co_await impl_->exec(sql, &params);
  if (!r) co_return db_fail(std::move(r).error());
  Rows rows(std::move(*r));
  if (rows.empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(rows[0]);
}

asio::awaitable<DbStatus> Connection::execute_script(std::string sql) {
  auto r = co_await impl_->exec(sql, nullptr);
  if (!r) co_return db_fail(std::move(r).error());
  co_return DbStatus{};
}

asio::awaitable<DbResult<Transaction>> Connection::begin() {
  // A block left by a dropped Transaction is no obstacle: exec sends the owed ROLLBACK first, then
  // BEGIN.
  if (impl_->in_transaction() && !impl_->pending_rollback_) {
    co_return db_fail(DbFailure::other("a transaction is already open on this connection"));
  }
  auto r = co_await impl_->exec("BEGIN", nullptr);
  if (!r) co_return db_fail(std::move(r).error());
  co_return Transaction(this);
}

bool Connection::still_alive() noexcept { return impl_->still_alive(); }

DbResult<std::vector<Connection::Notification>> Connection::take_notifications() {
  return impl_->take_notifications();
}

asio::awaitable<DbResult<std::vector<Connection::Notification>>> Connection::wait_notifications() {
  for (;;) {
    // Taken before waiting, because libpq may already have read notifications while a statement
    // ran; the socket would not become readable for those again.
    auto received = impl_->take_notifications();
    if (!received || !received->empty()) co_return received;
    auto readable = co_await impl_->wait(asio::posix::descriptor_base::wait_read);
    if (!readable) co_return db_fail(impl_->fail_and_close(std::move(readable).error()));
  }
}

// Waits without consuming the input, which is left for a later call such as take_notifications().
// A failure that is neither Io nor Refused leaves the connection open.
asio::awaitable<DbStatus> Connection::wait_readable() {
  if (impl_->broken()) co_return db_fail(DbFailure::other("connection is closed"));
  if (impl_->busy_) co_return db_fail(DbFailure::other("connection is already running a statement"));
  auto readable = co_await impl_->wait(asio::posix::descriptor_base::wait_read);
  // A socket that could not be registered for the wait is as lost as one that failed.
  const bool lost = !readable && (readable.error().kind() == DbFailure::Kind::Io ||
                                  readable.error().kind() == DbFailure::Kind::Refused);
  if (lost) {
    co_return db_fail(impl_->fail_and_close(std::move(readable).error()));
  }
  co_return readable;
}

bool Connection::broken() const noexcept { return impl_->broken(); }
bool Connection::reusable() const noexcept { return impl_->reusable(); }
bool Connection::in_transaction() const noexcept { return impl_->in_transaction(); }
int Connection::backend_pid() const noexcept { return impl_->pid_; }
int Connection::server_version() const noexcept { return impl_->version_; }
void Connection::close() noexcept { impl_->close(); }

// --- Transaction ------------------------------------------------------------------------------------

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction held so far is being dropped here, so its connection owes a rollback just as
    // in the destructor.
    if (conn_ != nullptr) conn_->impl_->pending_rollback_ = true;
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  // Dropped while open: roll back before the connection's next statement; a pool closes it instead.
  if (conn_ != nullptr) conn_->impl_->pending_rollback_ = true;
}

asio::awaitable<DbResult<Rows>> Transaction::query(std::string sql, Params params) {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  co_return co_await conn_->query(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<std::uint64_t>> Transaction::execute(std::string sql, Params params) {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  co_return co_await conn_->execute(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<Row>> Transaction::fetch_one(std::string sql, Params params) {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  co_return co_await conn_->fetch_one(std::move(sql), std::move(params));
}

asio::awaitable<DbResult<std::optional<Row>>> Transaction::fetch_optional(std::string sql, Params params) {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  co_return co_await conn_->fetch_optional(std::move(sql), std::move(params));
}

asio::awaitable<DbStatus> Transaction::commit() {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  // The handle is given up before the wait, so the destructor does not ask for a second rollback
  // and another commit() or rollback() reports a finished transaction.
  Connection* conn = std::exchange(conn_, nullptr);
  auto r = co_await conn->impl_->exec("COMMIT", nullptr);
  if (!r) {
    // Whatever the session's state now, the pool must not reuse it inside a transaction.
    conn->impl_->pending_rollback_ = conn->impl_->in_transaction();
    co_return db_fail(std::move(r).error());
  }
  // PostgreSQL answers COMMIT in a failed block with success and the tag "ROLLBACK". Without this
  // test the caller would believe that its changes were stored.
  const char* tag = PQcmdStatus(r->get());
  if (tag != nullptr && std::strcmp(tag, "ROLLBACK") == 0) {
    co_return db_fail(DbFailure::other("transaction rolled back"));
  }
  co_return DbStatus{};
}

asio::awaitable<DbStatus> Transaction::rollback() {
  if (conn_ == nullptr) co_return db_fail(DbFailure::other("transaction is finished"));
  Connection* conn = std::exchange(conn_, nullptr);
  auto r = co_await conn->impl_->exec("ROLLBACK", nullptr);
  if (!r) {
    // If the failure closed the connection, in_transaction() is false and nothing is owed; if the
    // block is still open, the next statement rolls it back first.
    conn->impl_->pending_rollback_ = conn->impl_->in_transaction();
    co_return db_fail(std::move(r).error());
  }
  co_return DbStatus{};
}

}  // namespace tovik::pg
