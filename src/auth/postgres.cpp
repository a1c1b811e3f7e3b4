/*
 * Stores sessions and API keys in two Postgres tables and passes password work on to the functions
 * in auth. A public session or key method builds a span, then wraps its matching _op coroutine in
 * instrument_op; the _op binds the parameters, runs one SQL statement and maps a database failure
 * to the library's error. Session tokens and key secrets are bound only as SHA-256 digests, while
 * the plaintext goes back to the caller on creation. The statements are confined to rows whose app
 * equals ns_, except the sweep. The awaitables use the object's pool and namespace, so the object
 * must outlive them.
 */
#include "auth/postgres.hpp"

#include <stdexcept>

#include "auth/password.hpp"
#include "auth/phc.hpp"
#include "auth/rules.hpp"
#include "keys.hpp"
#include "obs.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::auth::postgres";

// $3 is used twice: stored as idle_secs, so that validation can extend the session later, and
// added to now() for the first idle deadline. Both deadlines come from the database clock, the
// same one that validation compares against.
constexpr const char* kCreateSessionSql =
    "INSERT INTO tovik_sessions (token_hash, user_id, idle_secs, idle_deadline, abs_deadline, app) "
    "VALUES ($1, $2, $3, now() + make_interval(secs => $3), now() + make_interval(secs => $4), $5)";
// Check and renewal are one statement, so a session cannot expire or be revoked between them.
// LEAST keeps renewal within the absolute deadline: with idle_secs 1800 and ten minutes left, the
// new idle deadline is the absolute one. The order of the RETURNING columns is what
// validate_session_op reads by index.
constexpr const char* kValidateSessionSql =
    "UPDATE tovik_sessions\n"
    "                   SET idle_deadline = LEAST(now() + make_interval(secs => idle_secs), abs_deadline)\n"
    "                   WHERE token_hash = $1 AND app = $2 AND idle_deadline > now() AND abs_deadline > now()\n"
    "                   RETURNING user_id, created_at, idle_deadline AS expires_at";
constexpr const char* kRevokeSessionSql = "DELETE FROM tovik_sessions WHERE token_hash = $1 AND app = $2";
constexpr const char* kRevokeAllSessionsSql = "DELETE FROM tovik_sessions WHERE user_id = $1 AND app = $2";
constexpr const char* kCreateApiKeySql =
    "INSERT INTO tovik_api_keys (id, key_hash, owner_id, label, app) VALUES ($1, $2, $3, $4, $5) "
    "RETURNING created_at";
// There is no time condition, so a key verifies until its row is deleted. verify_api_key_op relies
// on the column order.
constexpr const char* kVerifyApiKeySql =
    "SELECT id, owner_id, label FROM tovik_api_keys WHERE key_hash = $1 AND app = $2";
// RETURNING makes a deleted row visible as a result row, which is how revoke_api_key_op tells a
// hit from a miss.
constexpr const char* kRevokeApiKeySql = "DELETE FROM tovik_api_keys WHERE id = $1 AND app = $2 RETURNING id";
// Has no app condition, so one call clears idle-expired sessions of all namespaces in the table.
// Validation already refuses these rows, so when the sweep runs does not change which sessions are
// accepted.
constexpr const char* kSweepSql = "DELETE FROM tovik_sessions WHERE idle_deadline <= now()";

// T appears only in the return type, so callers must name it. Failures to read a column go through
// here as well as failed statements.
template <class T>
Result<T> db_error(DbFailure f) {
  return fail(map_db_error(std::move(f)));
}

WallTime wall_time(pg::Timestamptz t) { return WallTime(t); }

// The first 16 hex digits of a user or owner id's digest, for span fields; computed only when spans are.
std::string user_hash_field(std::string_view id) {
  if constexpr (Span::enabled()) return key_hash(id);
  return {};
}

}  // namespace

// The namespace is bound as the app value of the statements, so objects with different namespaces
// can share the tables without finding each other's sessions or keys.
PostgresAuth::PostgresAuth(DbPool pool, std::string ns) : pool_(std::move(pool)), ns_(std::move(ns)) {}

// The auth:: qualifier is needed: inside the class the plain name would find this method again.
asio::awaitable<Result<std::string>> PostgresAuth::hash_password(std::string password) {
  Span span = Span::info("tovik.auth.hash_password", kTarget);
  return instrument_op<std::string>("auth", "hash_password", span, auth::hash_password(std::move(password)));
}

asio::awaitable<Result<bool>> PostgresAuth::verify_password(std::string password, std::string stored) {
  // auth.verify_ok would be recorded from the result; spans are compiled out, so it is declared only.
  Span span = Span::info("tovik.auth.verify_password", kTarget).field("auth.verify_ok", "");
  return instrument_op<bool>("auth", "verify_password", span,
                             auth::verify_password(std::move(password), std::move(stored)));
}

// Works on the string alone and does not touch the database, hence a plain call with no awaitable.
bool PostgresAuth::needs_rehash(std::string_view stored) const noexcept { return auth::needs_rehash(stored); }

asio::awaitable<Result<std::string>> PostgresAuth::create_session(std::string user_id, SessionTimeouts timeouts) {
  // The span is complete before user_id is moved into the operation below; the digest field needs
  // the text while it is still there.
  Span span = Span::info("tovik.auth.create_session", kTarget)
                  .field("auth.user_hash", user_hash_field(user_id))
                  .field("auth.idle_secs", timeouts.idle_timeout.secs)
                  .field("auth.absolute_secs", timeouts.absolute_timeout.secs);
  return instrument_op<std::string>("auth", "create_session", span,
                                    create_session_op(std::move(user_id), timeouts));
}

asio::awaitable<Result<std::string>> PostgresAuth::create_session_op(std::string user_id, SessionTimeouts timeouts) {
  // Arguments are checked before a token is drawn, so a refused call uses neither the random
  // source nor the database.
  TOVIK_CO_TRY(auth::check_identifier(user_id));
  TOVIK_CO_TRY(auth::check_timeouts(timeouts));
  std::string token;
  try {
    token = auth::new_session_token();
  } catch (const std::runtime_error&) {
    // Only std::runtime_error is taken as a failure of the random source; other exceptions leave
    // the coroutine as they are.
    co_return fail(auth::random_source_error());
  }
  // The order must match $1 to $5 of kCreateSessionSql. Timeouts are passed as fractional seconds
  // because make_interval takes its secs argument as double precision. The token itself stays
  // behind for the return.
  pg::Params params{sha256_hex(token), std::move(user_id), timeouts.idle_timeout.as_secs_f64(),
                    timeouts.absolute_timeout.as_secs_f64(), ns_};
  auto done = co_await pool_.execute(kCreateSessionSql, std::move(params));
  // The token is handed out only once its row is stored, so a failed insert does not give the
  // caller a token that cannot validate.
  if (!done) co_return db_error<std::string>(std::move(done).error());
  co_return token;
}

asio::awaitable<Result<std::optional<SessionInfo>>> PostgresAuth::validate_session(std::string token) {
  // Hashing first gives the span and the lookup the same digest, and the operation does not
  // receive the token. An unsalted digest is what lets the row be found by equality.
  std::string token_hash = sha256_hex(token);
  Span span = Span::info("tovik.auth.validate_session", kTarget)
                  .field("auth.token_hash", token_hash)
                  .field("auth.session_valid", "");
  return instrument_op<std::optional<SessionInfo>>("auth", "validate_session", span,
                                                   validate_session_op(std::move(token_hash)));
}

asio::awaitable<Result<std::optional<SessionInfo>>> PostgresAuth::validate_session_op(std::string token_hash) {
  using Out = std::optional<SessionInfo>;
  pg::Params params{std::move(token_hash), ns_};
  auto row = co_await pool_.fetch_optional(kValidateSessionSql, std::move(params));
  if (!row) co_return db_error<Out>(std::move(row).error());
  // An unknown token, an expired session and a session of another namespace all look the same
  // here: success with no value, not an error.
  if (!*row) co_return Out();
  auto user_id = (*row)->get<std::string>(0);
  if (!user_id) co_return db_error<Out>(std::move(user_id).error());
  auto created_at = (*row)->get<pg::Timestamptz>(1);
  if (!created_at) co_return db_error<Out>(std::move(created_at).error());
  // This is the idle deadline after renewal, so it moves forward with use until it meets the
  // absolute deadline.
  auto expires_at = (*row)->get<pg::Timestamptz>(2);
  if (!expires_at) co_return db_error<Out>(std::move(expires_at).error());
  co_return Out(SessionInfo{std::move(*user_id), wall_time(*created_at), wall_time(*expires_at)});
}

asio::awaitable<Status> PostgresAuth::revoke_session(std::string token) {
  std::string token_hash = sha256_hex(token);
  Span span = Span::info("tovik.auth.revoke_session", kTarget).field("auth.token_hash", token_hash);
  return instrument_op<void>("auth", "revoke_session", span, revoke_session_op(std::move(token_hash)));
}

asio::awaitable<Status> PostgresAuth::revoke_session_op(std::string token_hash) {
  pg::Params params{std::move(token_hash), ns_};
  // The number of deleted rows is not looked at, so revoking an unknown or already revoked token
  // succeeds too.
  auto done = co_await pool_.execute(kRevokeSessionSql, std::move(params));
  if (!done) co_return fail(map_db_error(std::move(done).error()));
  co_return Status{};
}

asio::awaitable<Result<std::uint64_t>> PostgresAuth::revoke_all_sessions(std::string user_id) {
  Span span = Span::info("tovik.auth.revoke_all_sessions", kTarget)
                  .field("auth.user_hash", user_hash_field(user_id))
                  .field("auth.revoked_count", "");
  return instrument_op<std::uint64_t>("auth", "revoke_all_sessions", span, revoke_all_sessions_op(std::move(user_id)));
}

asio::awaitable<Result<std::uint64_t>> PostgresAuth::revoke_all_sessions_op(std::string user_id) {
  pg::Params params{std::move(user_id), ns_};
  auto done = co_await pool_.execute(kRevokeAllSessionsSql, std::move(params));
  if (!done) co_return db_error<std::uint64_t>(std::move(done).error());
  // The count of deleted rows. It can include sessions that had expired but were not yet swept,
  // since the statement has no deadline condition; 0 means the user had no rows in this namespace.
  co_return *done;
}

asio::awaitable<Result<ApiKey>> PostgresAuth::create_api_key(std::string owner_id, std::string label) {
  // The id is minted before the checks, so a refused call's span still names one (that no key gets).
  std::string id;
  try {
    id = auth::new_uuid_v4();
  } catch (const std::runtime_error&) {
    // The empty id carries the failure into create_api_key_op, which reports it there so that the
    // call is still instrumented.
    id.clear();
  }
  Span span = Span::info("tovik.auth.create_api_key", kTarget)
                  .field("auth.user_hash", user_hash_field(owner_id))
                  .field("auth.key_id", id);
  return instrument_op<ApiKey>("auth", "create_api_key", span,
                               create_api_key_op(std::move(id), std::move(owner_id), std::move(label)));
}

asio::awaitable<Result<ApiKey>> PostgresAuth::create_api_key_op(std::string id, std::string owner_id,
                                                                 std::string label) {
  TOVIK_CO_TRY(auth::check_identifier(owner_id));
  TOVIK_CO_TRY(auth::check_label(label));
  // Placed after the argument checks, so a bad owner or label is reported ahead of a failed random
  // source.
  if (id.empty()) co_return fail(auth::random_source_error());
  ApiKey key;
  try {
    key.secret = auth::new_api_key_secret();
  } catch (const std::runtime_error&) {
    co_return fail(auth::random_source_error());
  }
  key.id = std::move(id);
  // The label is copied because the original is moved into the parameters below, while the key
  // returned to the caller needs its own.
  key.label = label;
  // The database gets the digest of the secret; the secret stays in key and leaves only with the
  // return value.
  pg::Params params{key.id, sha256_hex(key.secret), std::move(owner_id), std::move(label), ns_};
  auto row = co_await pool_.fetch_one(kCreateApiKeySql, std::move(params));
  if (!row) co_return db_error<ApiKey>(std::move(row).error());
  // The creation time is the database's, read back from the insert, so the returned key agrees
  // with the stored row.
  auto created_at = row->get<pg::Timestamptz>(0);
  if (!created_at) co_return db_error<ApiKey>(std::move(created_at).error());
  key.created_at = wall_time(*created_at);
  co_return key;
}

asio::awaitable<Result<std::optional<ApiKeyInfo>>> PostgresAuth::verify_api_key(std::string key) {
  std::string key_hash_hex = sha256_hex(key);
  Span span = Span::info("tovik.auth.verify_api_key", kTarget)
                  .field("auth.token_hash", key_hash_hex)
                  .field("auth.key_valid", "")
                  .field("auth.key_id", "");
  return instrument_op<std::optional<ApiKeyInfo>>("auth", "verify_api_key", span,
                                                  verify_api_key_op(std::move(key_hash_hex)));
}

// Reads without writing, unlike session validation: a successful check leaves the key's row as it
// was. No matching row is a success with no value.
asio::awaitable<Result<std::optional<ApiKeyInfo>>> PostgresAuth::verify_api_key_op(std::string key_hash_hex) {
  using Out = std::optional<ApiKeyInfo>;
  pg::Params params{std::move(key_hash_hex), ns_};
  auto row = co_await pool_.fetch_optional(kVerifyApiKeySql, std::move(params));
  if (!row) co_return db_error<Out>(std::move(row).error());
  if (!*row) co_return Out();
  ApiKeyInfo info;
  // Columns 0, 1 and 2 are id, owner_id and label, as kVerifyApiKeySql selects them. A column that
  // cannot be read as text fails the whole call instead of returning a partly filled record.
  for (int col = 0; col < 3; ++col) {
    auto text = (*row)->get<std::string>(col);
    if (!text) co_return db_error<Out>(std::move(text).error());
    (col == 0 ? info.id : col == 1 ? info.owner_id : info.label) = std::move(*text);
  }
  co_return Out(std::move(info));
}

asio::awaitable<Result<bool>> PostgresAuth::revoke_api_key(std::string id) {
  Span span = Span::info("tovik.auth.revoke_api_key", kTarget).field("auth.key_id", id);
  return instrument_op<bool>("auth", "revoke_api_key", span, revoke_api_key_op(std::move(id)));
}

asio::awaitable<Result<bool>> PostgresAuth::revoke_api_key_op(std::string id) {
  pg::Params params{std::move(id), ns_};
  auto row = co_await pool_.fetch_optional(kRevokeApiKeySql, std::move(params));
  if (!row) co_return db_error<bool>(std::move(row).error());
  // True when this call removed a key, false when the id is unknown in this namespace or was
  // already revoked, so repeating a call is harmless.
  co_return row->has_value();
}

// Runs its statement directly, without a span or instrument_op, and drops the number of rows
// removed.
asio::awaitable<Status> PostgresAuth::sweep() {
  auto done = co_await pool_.execute(kSweepSql);
  if (!done) co_return fail(map_db_error(std::move(done).error()));
  co_return Status{};
}

}  // namespace tovik
