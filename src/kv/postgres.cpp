/*
 * Runs each key-value operation as one SQL statement on tovik_kv, leaving conditions, arithmetic
 * and expiry to the server, so that concurrent processes need no lock of their own. A public
 * method opens a span and passes the awaitable of its _op method to instrument_op; the _op method
 * checks the input, binds the parameters in the order of the statement's placeholders and turns
 * rows or failures into results. Conditional writes return the key they wrote, and wrote reads an
 * empty result as a condition that did not hold. Sweep goes to the pool directly.
 */
#include "kv/postgres.hpp"

#include <unordered_map>

#include "keys.hpp"
#include "kv/rules.hpp"
#include "obs.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::kv::postgres";

// Spliced into the statements by literal concatenation, so they share one idea of a live row. A
// row whose expires_at equals now() is already expired, and kSweepSql must stay the exact opposite
// of this test.
#define TOVIK_KV_LIVE "(expires_at IS NULL OR expires_at > now())"
// A NULL $3 means no expiry. The cast tells the server the parameter's type, which IS NULL alone
// would not settle. Statements that use this must bind the seconds third.
#define TOVIK_KV_EXPIRY_OF_3 "CASE WHEN $3::double precision IS NULL THEN NULL ELSE now() + make_interval(secs => $3) END"

constexpr const char* kGetSql = "SELECT value FROM tovik_kv WHERE key = $1 AND " TOVIK_KV_LIVE;
// A matching row comes back once, in no set order, however often its key occurs in the array;
// mget_op restores order and repeats.
constexpr const char* kMgetSql = "SELECT key, value FROM tovik_kv WHERE key = ANY($1) AND " TOVIK_KV_LIVE;
// The conflict branch replaces the deadline together with the value, so a set without a ttl clears
// an older expiry.
constexpr const char* kSetAlwaysSql =
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, " TOVIK_KV_EXPIRY_OF_3
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at";
// On a conflict the row is overwritten only if it has expired. When it is still live the WHERE
// fails, nothing is updated and RETURNING yields no row, which the caller sees as false.
constexpr const char* kSetIfNotExistsSql =
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, " TOVIK_KV_EXPIRY_OF_3
    ") ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at"
    " WHERE tovik_kv.expires_at IS NOT NULL AND tovik_kv.expires_at <= now() RETURNING key";
constexpr const char* kSetIfExistsSql =
    "UPDATE tovik_kv SET value = $2, expires_at = " TOVIK_KV_EXPIRY_OF_3 " WHERE key = $1 AND " TOVIK_KV_LIVE
    " RETURNING key";
// An expired row does not match, so deleting it answers false and leaves the row to the sweep or a
// later overwrite.
constexpr const char* kDeleteSql = "DELETE FROM tovik_kv WHERE key = $1 AND " TOVIK_KV_LIVE " RETURNING key";
constexpr const char* kExistsSql =
    "SELECT EXISTS( SELECT 1 FROM tovik_kv WHERE key = $1 AND " TOVIK_KV_LIVE " ) AS \"present!\"";
// Counters are stored as decimal text in bytes, hence the conversions both ways. A live row
// holding 5 with $2 = 3 becomes 8 and keeps its deadline; an expired one restarts at 3 with its
// expiry cleared. Both CASE tests must agree, or a restarted counter would keep a past deadline
// and stay invisible.
constexpr const char* kIncrSql =
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, convert_to(($2::int8)::text, 'UTF8'), NULL) "
    "ON CONFLICT (key) DO UPDATE SET value = convert_to(( CASE WHEN tovik_kv.expires_at IS NOT NULL AND "
    "tovik_kv.expires_at <= now() THEN $2::int8 ELSE convert_from(tovik_kv.value, 'UTF8')::bigint + $2::int8 "
    "END)::text, 'UTF8'), expires_at = CASE WHEN tovik_kv.expires_at IS NOT NULL AND tovik_kv.expires_at <= now() "
    "THEN NULL ELSE tovik_kv.expires_at END RETURNING convert_from(value, 'UTF8')::bigint AS \"v!\"";
constexpr const char* kExpireSql =
    "UPDATE tovik_kv SET expires_at = now() + make_interval(secs => $2) WHERE key = $1 AND " TOVIK_KV_LIVE
    " RETURNING key";
// Absent includes expired: the insert takes a free key, and the conflict branch takes over a row
// only when its deadline has passed.
constexpr const char* kCasAbsentSql =
    "INSERT INTO tovik_kv (key, value, expires_at) VALUES ($1, $2, NULL) ON CONFLICT (key) DO UPDATE SET value = "
    "EXCLUDED.value, expires_at = NULL WHERE tovik_kv.expires_at IS NOT NULL AND tovik_kv.expires_at <= now() "
    "RETURNING key";
// The comparison and the write are one UPDATE, so no other writer can change the value between
// them. The expected value is $3, after the new one.
constexpr const char* kCasValueSql =
    "UPDATE tovik_kv SET value = $2, expires_at = NULL WHERE key = $1 AND value = $3 AND " TOVIK_KV_LIVE
    " RETURNING key";
constexpr const char* kScanSql =
    "SELECT key FROM tovik_kv WHERE key LIKE $1 ESCAPE '\\' AND " TOVIK_KV_LIVE " ORDER BY key LIMIT $2";
// The comparison with $2 and the ORDER BY use the same ordering of the key column; paging would
// skip or repeat keys if they differed.
constexpr const char* kScanAfterSql =
    "SELECT key FROM tovik_kv WHERE key LIKE $1 ESCAPE '\\' AND key > $2 AND " TOVIK_KV_LIVE
    " ORDER BY key LIMIT $3";
constexpr const char* kSweepSql = "DELETE FROM tovik_kv WHERE expires_at IS NOT NULL AND expires_at <= now()";

#undef TOVIK_KV_LIVE
#undef TOVIK_KV_EXPIRY_OF_3

// The span of an operation on one key. Spans are compiled out, so the key's digest is only computed
// when they are not.
Span key_span(std::string_view name, std::string_view key) {
  Span span = Span::info(name, kTarget);
  if constexpr (Span::enabled()) span.field("kv.key_hash", key_hash(key));
  return span;
}

template <class T>
Result<T> db_error(DbFailure f) {
  return fail(map_db_error(std::move(f)));
}

// Whether a statement that returns the written key wrote.
Result<bool> wrote(DbResult<pg::Rows> rows) {
  if (!rows) return db_error<bool>(std::move(rows).error());
  // No row means the statement's condition matched nothing, which is an answer and not a failure.
  return !rows->empty();
}

Bytes bytes_of(pg::Bytea b) { return Bytes(std::move(b.bytes)); }

}  // namespace

std::string like_prefix_pattern(std::string_view stored_prefix) {
  std::string out;
  out.reserve(stored_prefix.size() + 8);
  for (char c : stored_prefix) {
    // Unescaped, the '_' in "my_app:" would match any character and let "myXapp:" through; the
    // result here is "my\_app:%".
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

PostgresKv::PostgresKv(DbPool pool, std::string ns) : pool_(std::move(pool)), ns_(std::move(ns)) {}

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get(std::string key) {
  // The span reads the key before the next line moves it away. Validation waits for get_op, so a
  // refused key also passes through instrument_op.
  Span span = key_span("tovik.kv.get", key);
  return instrument_op<std::optional<Bytes>>("kv", "get", span, get_op(std::move(key)));
}

asio::awaitable<Result<std::optional<Bytes>>> PostgresKv::get_op(std::string key) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  pg::Params params{ns_key(ns_, key)};
  auto row = co_await pool_.fetch_optional(kGetSql, std::move(params));
  if (!row) co_return db_error<std::optional<Bytes>>(std::move(row).error());
  // There are two levels here: row itself carries a database failure, while an empty *row means
  // the key is missing or expired.
  if (!*row) co_return std::optional<Bytes>();
  auto value = (*row)->get<pg::Bytea>(0);
  if (!value) co_return db_error<std::optional<Bytes>>(std::move(value).error());
  co_return std::optional<Bytes>(bytes_of(std::move(*value)));
}

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget(std::vector<std::string> keys) {
  Span span = Span::info("tovik.kv.mget", kTarget).field("kv.keys", keys.size());
  return instrument_op<std::vector<std::optional<Bytes>>>("kv", "mget", span, mget_op(std::move(keys)));
}

asio::awaitable<Result<std::vector<std::optional<Bytes>>>> PostgresKv::mget_op(std::vector<std::string> keys) {
  using Out = std::vector<std::optional<Bytes>>;
  // An empty request is answered without using the pool.
  if (keys.empty()) co_return Out{};
  for (const auto& k : keys) TOVIK_CO_TRY(kv::check_key(ns_, k));
  pg::TextArray stored;
  stored.reserve(keys.size());
  for (const auto& k : keys) stored.push_back(ns_key(ns_, k));
  // stored is copied into the parameters because the loop at the end still needs it.
  pg::Params params{stored};
  auto rows = co_await pool_.query(kMgetSql, std::move(params));
  if (!rows) co_return db_error<Out>(std::move(rows).error());
  std::unordered_map<std::string, Bytes> found;
  found.reserve(rows->size());
  for (const auto& row : *rows) {
    auto k = row.get<std::string>(0);
    if (!k) co_return db_error<Out>(std::move(k).error());
    auto v = row.get<pg::Bytea>(1);
    if (!v) co_return db_error<Out>(std::move(v).error());
    found.emplace(std::move(*k), bytes_of(std::move(*v)));
  }
  Out out;
  out.reserve(stored.size());
  // Walking the requested names gives one slot per key in the caller's order. Values are copied
  // out of found, since a repeated key needs its value again.
  for (const auto& s : stored) {
    auto it = found.find(s);
    if (it == found.end()) out.emplace_back(); else out.emplace_back(it->second);
  }
  co_return out;
}

asio::awaitable<Result<bool>> PostgresKv::set(std::string key, Bytes value, SetOptions options) {
  Span span = key_span("tovik.kv.set", key).field("kv.value_bytes", value.size());
  return instrument_op<bool>("kv", "set", span, set_op(std::move(key), std::move(value), options));
}

asio::awaitable<Result<bool>> PostgresKv::set_op(std::string key, Bytes value, SetOptions options) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  TOVIK_CO_TRY(kv::check_value(value.size()));
  // Left empty when there is no ttl, which is the case the NULL test on $3 handles.
  std::optional<double> ttl_secs;
  if (options.ttl) {
    TOVIK_CO_ASSIGN_OR_RETURN(const std::uint64_t secs, kv::ttl_whole_secs(*options.ttl));
    ttl_secs = static_cast<double>(secs);
  }
  pg::Params params{ns_key(ns_, key), std::move(value), ttl_secs};
  switch (options.mode) {
    // This statement has no condition and returns no row, so success alone means the value was
    // written.
    case SetMode::Always: {
      auto done = co_await pool_.execute(kSetAlwaysSql, std::move(params));
      if (!done) co_return db_error<bool>(std::move(done).error());
      co_return true;
    }
    case SetMode::IfNotExists:
      co_return wrote(co_await pool_.query(kSetIfNotExistsSql, std::move(params)));
    case SetMode::IfExists:
      co_return wrote(co_await pool_.query(kSetIfExistsSql, std::move(params)));
  }
  // Reached only when mode holds none of the three values above.
  co_return fail(Error::invalid("unknown set mode"));
}

asio::awaitable<Result<bool>> PostgresKv::del(std::string key) {
  Span span = key_span("tovik.kv.delete", key);
  return instrument_op<bool>("kv", "delete", span, del_op(std::move(key)));
}

asio::awaitable<Result<bool>> PostgresKv::del_op(std::string key) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  pg::Params params{ns_key(ns_, key)};
  co_return wrote(co_await pool_.query(kDeleteSql, std::move(params)));
}

asio::awaitable<Result<bool>> PostgresKv::exists(std::string key) {
  Span span = key_span("tovik.kv.exists", key);
  return instrument_op<bool>("kv", "exists", span, exists_op(std::move(key)));
}

asio::awaitable<Result<bool>> PostgresKv::exists_op(std::string key) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  pg::Params params{ns_key(ns_, key)};
  // SELECT EXISTS yields one row whether or not the key is there, so a missing key is a false in
  // the column and not a missing row.
  auto row = co_await pool_.fetch_one(kExistsSql, std::move(params));
  if (!row) co_return db_error<bool>(std::move(row).error());
  auto present = row->get<bool>(0);
  if (!present) co_return db_error<bool>(std::move(present).error());
  co_return *present;
}

asio::awaitable<Result<std::int64_t>> PostgresKv::incr(std::string key, std::int64_t amount) {
  Span span = key_span("tovik.kv.incr", key);
  return instrument_op<std::int64_t>("kv", "incr", span, incr_op(std::move(key), amount));
}

asio::awaitable<Result<std::int64_t>> PostgresKv::incr_op(std::string key, std::int64_t amount) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  pg::Params params{ns_key(ns_, key), amount};
  auto row = co_await pool_.fetch_one(kIncrSql, std::move(params));
  if (!row) {
    // f refers into row, so the codes are examined before the error is moved out below.
    const DbFailure& f = row.error();
    // The server judges the stored text: not UTF-8 or not an integer, or a sum outside int64.
    if (f.is_server("22P02") || f.is_server("22021")) co_return fail(kv::not_an_integer());
    // For example, a stored 9223372036854775807 plus 1 ends here, and the failed statement leaves
    // the row unchanged.
    if (f.is_server("22003")) co_return fail(Error::limit("counter overflow (exceeds i64)"));
    co_return db_error<std::int64_t>(std::move(row).error());
  }
  auto v = row->get<std::int64_t>(0);
  if (!v) co_return db_error<std::int64_t>(std::move(v).error());
  co_return *v;
}

asio::awaitable<Result<bool>> PostgresKv::expire(std::string key, Duration ttl) {
  Span span = key_span("tovik.kv.expire", key);
  return instrument_op<bool>("kv", "expire", span, expire_op(std::move(key), ttl));
}

asio::awaitable<Result<bool>> PostgresKv::expire_op(std::string key, Duration ttl) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  TOVIK_CO_ASSIGN_OR_RETURN(const std::uint64_t secs, kv::ttl_whole_secs(ttl));
  // make_interval takes its seconds as double precision, hence the cast from whole seconds.
  pg::Params params{ns_key(ns_, key), static_cast<double>(secs)};
  co_return wrote(co_await pool_.query(kExpireSql, std::move(params)));
}

asio::awaitable<Result<bool>> PostgresKv::cas(std::string key, std::optional<Bytes> expected, Bytes value) {
  Span span = key_span("tovik.kv.cas", key);
  return instrument_op<bool>("kv", "cas", span, cas_op(std::move(key), std::move(expected), std::move(value)));
}

asio::awaitable<Result<bool>> PostgresKv::cas_op(std::string key, std::optional<Bytes> expected, Bytes value) {
  TOVIK_CO_TRY(kv::check_key(ns_, key));
  TOVIK_CO_TRY(kv::check_value(value.size()));
  pg::Params params{ns_key(ns_, key), std::move(value)};
  // The expected value must go last to become $3, and is added only when kCasValueSql will run,
  // since kCasAbsentSql has two placeholders. Moving out the content leaves the optional engaged,
  // so the test on the next line still picks the matching statement.
  if (expected) params.emplace_back(std::move(*expected));
  co_return wrote(co_await pool_.query(expected ? kCasValueSql : kCasAbsentSql, std::move(params)));
}

asio::awaitable<Result<ScanPage>> PostgresKv::scan(std::string prefix, std::optional<std::string> cursor,
                                                   std::uint32_t limit) {
  // The namespace goes in before escaping, so its own wildcard characters are taken literally too.
  // An empty prefix in namespace "app" gives "app:%", which is every key of that namespace.
  std::string pattern = like_prefix_pattern(ns_key(ns_, prefix));
  return instrument_op<ScanPage>("kv", "scan", Span::info("tovik.kv.scan", kTarget),
                                 scan_op(std::move(pattern), std::move(cursor), limit));
}

asio::awaitable<Result<ScanPage>> PostgresKv::scan_op(std::string pattern, std::optional<std::string> cursor,
                                                      std::uint32_t limit) {
  const std::int64_t effective = kv::effective_scan_limit(limit);
  pg::Params params;
  // The limit is $3 after a cursor but $2 without one, so this choice has to agree with the choice
  // of statement below.
  if (cursor) {
    params = pg::Params{std::move(pattern), *cursor, effective};
  } else {
    params = pg::Params{std::move(pattern), effective};
  }
  auto rows = co_await pool_.query(cursor ? kScanAfterSql : kScanSql, std::move(params));
  if (!rows) co_return db_error<ScanPage>(std::move(rows).error());
  ScanPage page;
  page.keys.reserve(rows->size());
  std::string last;
  for (const auto& row : *rows) {
    auto k = row.get<std::string>(0);
    if (!k) co_return db_error<ScanPage>(std::move(k).error());
    page.keys.push_back(strip_ns(ns_, *k));
    // The cursor keeps the full stored name because kScanAfterSql compares it with the key column;
    // only the keys shown to the caller are stripped.
    last = std::move(*k);
  }
  // A full page may have more after it: with a limit of 2, two rows set the cursor and one row
  // does not. If exactly two keys existed, the next page is empty.
  if (static_cast<std::int64_t>(page.keys.size()) >= effective) page.cursor = std::move(last);
  co_return page;
}

asio::awaitable<Status> PostgresKv::sweep() {
  // Reads already skip expired rows, so a failed sweep costs space but never brings an old value
  // back into view.
  auto done = co_await pool_.execute(kSweepSql);
  if (!done) co_return fail(map_db_error(std::move(done).error()));
  co_return Status{};
}

}  // namespace tovik
