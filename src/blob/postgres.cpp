/*
 * Keeps blobs as rows of one table. The public keyed operations and list are plain functions: they
 * open a span and hand an inner coroutine to instrument_op, and the inner coroutine does the
 * checks and the single statement, so a refused call is measured too. Stored keys carry the
 * namespace, which is added on the way in and stripped from listed rows. Presigning and verifying
 * never use the pool.
 */
#include "blob/postgres.hpp"

#include "blob/info_row.hpp"
#include "blob/presign.hpp"
#include "blob/rules.hpp"
#include "keys.hpp"
#include "obs.hpp"

namespace tovik {
namespace {

constexpr std::string_view kTarget = "toviklib::blob::postgres";

constexpr const char* kGetSql = "SELECT data FROM tovik_blobs WHERE key = $1";
// One upsert covers both a new key and a replacement, so no separate lookup is needed. The time
// comes from the database's now(), not from this process's clock, and each described column is
// overwritten so that nothing of the old object remains.
constexpr const char* kPutSql =
    "INSERT INTO tovik_blobs (key, data, content_type, etag, metadata, size, last_modified) VALUES ($1, $2, $3, $4, "
    "$5, $6, now()) ON CONFLICT (key) DO UPDATE SET data = EXCLUDED.data, content_type = EXCLUDED.content_type, "
    "etag = EXCLUDED.etag, metadata = EXCLUDED.metadata, size = EXCLUDED.size, last_modified = "
    "EXCLUDED.last_modified";
constexpr const char* kHeadSql =
    "SELECT content_type, etag, size, metadata, last_modified FROM tovik_blobs WHERE key = $1";
// RETURNING yields a row only when one was deleted, which is how del_op learns whether the object
// existed.
constexpr const char* kDeleteSql = "DELETE FROM tovik_blobs WHERE key = $1 RETURNING key";
// A NULL $2 switches the cursor condition off for the first page; the cast gives the parameter a
// type where IS NULL alone would not. The strict comparison leaves out the cursor's own row. ORDER
// BY is what makes the last row of a page a valid place to resume.
constexpr const char* kListSql =
    "SELECT key, content_type, etag, size, metadata, last_modified FROM tovik_blobs WHERE key LIKE $1 ESCAPE '\\' "
    "AND ($2::text IS NULL OR key > $2) ORDER BY key LIMIT $3";

// Records a hash of the key in place of its text. With spans compiled out, the hash is not
// computed at all.
Span key_span(std::string_view name, std::string_view key) {
  Span span = Span::info(name, kTarget);
  if constexpr (Span::enabled()) span.field("blob.key_hash", key_hash(key));
  return span;
}

}  // namespace

PostgresBlob::PostgresBlob(BlobSettings settings, DbPool pool, std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)), pool_(std::move(pool)), clock_(std::move(clock)) {}

asio::awaitable<Status> PostgresBlob::put(std::string key, Bytes body, PutOptions options) {
  Span span = key_span("tovik.blob.put", key);
  // The sizes must be read here, before the next statement moves the body and options away.
  if constexpr (Span::enabled()) span.field("blob.size_bytes", body.size()).field("blob.meta_count", options.metadata.size());
  return instrument_op<void>("blob", "put", span, put_op(std::move(key), std::move(body), std::move(options)));
}

// Checks and the metadata conversion come before the pool is used, so a refused put takes no
// connection. The digest and size are both taken while the body is still in place.
asio::awaitable<Status> PostgresBlob::put_op(std::string key, Bytes body, PutOptions options) {
  TOVIK_CO_TRY(blob::check_key(key));
  TOVIK_CO_TRY(blob::validate_put(body.size(), options));
  TOVIK_CO_ASSIGN_OR_RETURN(pg::Jsonb meta, blob::meta_param(options.metadata));
  std::string etag = sha256_hex(body.view());
  const std::int64_t size = blob::stored_size(body.size());
  // The order must match $1 to $6 in kPutSql: key, data, content type, etag, metadata, size.
  pg::Params params{ns_key(settings_.ns, key), std::move(body), blob::content_type_of(options), std::move(etag),
                    std::move(meta), size};
  auto done = co_await pool_.execute(kPutSql, std::move(params));
  // Drops the affected-row count: an insert and a replacement are the same success to the caller.
  co_return map_db_result(std::move(done).map([](std::uint64_t) {}));
}

asio::awaitable<Result<std::optional<Bytes>>> PostgresBlob::get(std::string key) {
  Span span = key_span("tovik.blob.get", key);
  return instrument_op<std::optional<Bytes>>("blob", "get", span, get_op(std::move(key)));
}

asio::awaitable<Result<std::optional<Bytes>>> PostgresBlob::get_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto row = co_await pool_.fetch_optional(kGetSql, std::move(params));
  // Two layers are unwrapped here: the outer one is a failed query, the inner one a missing row,
  // which is a normal empty answer.
  if (!row) co_return fail(map_db_error(std::move(row).error()));
  if (!*row) co_return std::optional<Bytes>();
  // The body stays in the result it arrived in: a large object is not copied once more on its way out.
  TOVIK_CO_ASSIGN_OR_RETURN(Bytes data, map_db_result((*row)->bytea_shared(0)));
  co_return std::optional<Bytes>(std::move(data));
}

asio::awaitable<Result<std::optional<BlobInfo>>> PostgresBlob::head(std::string key) {
  Span span = key_span("tovik.blob.head", key);
  return instrument_op<std::optional<BlobInfo>>("blob", "head", span, head_op(std::move(key)));
}

asio::awaitable<Result<std::optional<BlobInfo>>> PostgresBlob::head_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto row = co_await pool_.fetch_optional(kHeadSql, std::move(params));
  if (!row) co_return fail(map_db_error(std::move(row).error()));
  if (!*row) co_return std::optional<BlobInfo>();
  // The query selects only the description, so its columns start at 0. The caller's key is moved
  // in as passed, with no need to read it back.
  TOVIK_CO_ASSIGN_OR_RETURN(BlobInfo info, blob::info_from_row(**row, 0, std::move(key)));
  co_return std::optional<BlobInfo>(std::move(info));
}

asio::awaitable<Result<bool>> PostgresBlob::del(std::string key) {
  Span span = key_span("tovik.blob.delete", key);
  return instrument_op<bool>("blob", "delete", span, del_op(std::move(key)));
}

asio::awaitable<Result<bool>> PostgresBlob::del_op(std::string key) {
  TOVIK_CO_TRY(blob::check_key(key));
  pg::Params params{ns_key(settings_.ns, key)};
  auto rows = co_await pool_.query(kDeleteSql, std::move(params));
  if (!rows) co_return fail(map_db_error(std::move(rows).error()));
  co_return !rows->empty();
}

asio::awaitable<Result<BlobListPage>> PostgresBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                         std::uint32_t limit) {
  // The namespace goes in front of the prefix before the pattern is built, so an empty prefix
  // lists this namespace only.
  std::string pattern = blob::like_prefix_pattern(ns_key(settings_.ns, prefix));
  return instrument_op<BlobListPage>("blob", "list", Span::info("tovik.blob.list", kTarget),
                                     list_op(std::move(pattern), std::move(cursor), limit));
}

asio::awaitable<Result<BlobListPage>> PostgresBlob::list_op(std::string pattern, std::optional<std::string> cursor,
                                                            std::uint32_t limit) {
  const std::uint32_t effective = blob::effective_list_limit(limit);
  // An absent cursor is bound as NULL. The limit is widened to a signed 64-bit value for the LIMIT
  // parameter.
  pg::Params params{std::move(pattern), std::move(cursor), static_cast<std::int64_t>(effective)};
  auto rows = co_await pool_.query(kListSql, std::move(params));
  if (!rows) co_return fail(map_db_error(std::move(rows).error()));
  BlobListPage page;
  page.items.reserve(rows->size());
  for (const auto& row : *rows) {
    TOVIK_CO_ASSIGN_OR_RETURN(std::string stored, map_db_result(row.get<std::string>(0)));
    // Column 0 is the stored key, so the description starts at column 1. A row that cannot be read
    // fails the whole page instead of being skipped.
    TOVIK_CO_ASSIGN_OR_RETURN(BlobInfo info, blob::info_from_row(row, 1, strip_ns(settings_.ns, stored)));
    page.items.push_back(std::move(info));
    // Compared with the clamped limit, not the requested one: a request for 0 has a limit of 1, so
    // one row fills the page. The stored key may be moved only now, after its stripped copy went
    // into the item.
    if (page.items.size() == effective) page.cursor = std::move(stored);
  }
  co_return page;
}

asio::awaitable<Result<std::string>> PostgresBlob::presign_upload(std::string key, Duration expiry,
                                                                  std::uint64_t max_bytes) {
  co_return blob::presign_upload_common(settings_, key, expiry, max_bytes, clock_->wall_now());
}

asio::awaitable<Result<std::string>> PostgresBlob::presign_download(std::string key, Duration expiry) {
  co_return blob::presign_download_common(settings_, key, expiry, clock_->wall_now());
}

asio::awaitable<Result<bool>> PostgresBlob::verify_presign(std::string method, std::string key,
                                                           std::int64_t expires_epoch, std::uint64_t max_bytes,
                                                           std::string sig) {
  co_return blob::verify_presigned_url(settings_, method, key, expires_epoch, max_bytes, sig, clock_->wall_now());
}

}  // namespace tovik
