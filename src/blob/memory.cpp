/*
 * Keeps blobs in an ordered map inside the process. The awaitable operations run the matching
 * synchronous body to its end without suspending, so the mutex is never held across a wait. Those
 * bodies check the key, add the namespace and only then lock; a listing skips the key check.
 * Presigning and verifying use just the settings and the clock, so they take no lock.
 */
#include "blob/memory.hpp"

#include "blob/presign.hpp"
#include "blob/rules.hpp"
#include "keys.hpp"

namespace tovik {

MemoryBlob::MemoryBlob(BlobSettings settings, std::shared_ptr<const Clock> clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {}

BlobInfo MemoryBlob::info_of(std::string key, const Entry& e) const {
  return BlobInfo{std::move(key), e.content_type, e.etag, e.body.size(), e.last_modified, e.metadata};
}

// The entry is built before locking, so hashing a large body does not hold up other operations.
// Braced initializers run left to right: the digest is taken before the body is moved away.
Status MemoryBlob::put_now(std::string_view key, Bytes body, PutOptions options) {
  TOVIK_TRY(blob::check_key(key));
  TOVIK_TRY(blob::validate_put(body.size(), options));
  std::string stored = ns_key(settings_.ns, key);
  Entry entry{blob::content_type_of(options), sha256_hex(body.view()), {}, std::move(body),
              std::move(options.metadata)};
  std::lock_guard lock(mu_);
  const WallTime now = clock_->wall_now();
  // Drops the fraction of a second, so 1700000000.75 is kept as 1700000000. A time before 1970 is
  // stored unrounded.
  entry.last_modified = now.time_since_epoch().count() >= 0 ? std::chrono::floor<std::chrono::seconds>(now) : now;
  objects_.insert_or_assign(std::move(stored), std::move(entry));
  return {};
}

Result<std::optional<Bytes>> MemoryBlob::get_now(std::string_view key) {
  TOVIK_TRY(blob::check_key(key));
  const std::string stored = ns_key(settings_.ns, key);
  std::lock_guard lock(mu_);
  auto it = objects_.find(stored);
  if (it == objects_.end()) return std::optional<Bytes>();
  // The handle is taken while the lock is held, so a put or del running at the same time cannot
  // change the entry halfway through.
  return std::optional<Bytes>(it->second.body);
}

Result<std::optional<BlobInfo>> MemoryBlob::head_now(std::string_view key) {
  TOVIK_TRY(blob::check_key(key));
  const std::string stored = ns_key(settings_.ns, key);
  std::lock_guard lock(mu_);
  auto it = objects_.find(stored);
  if (it == objects_.end()) return std::optional<BlobInfo>();
  return std::optional<BlobInfo>(info_of(std::string(key), it->second));
}

Result<bool> MemoryBlob::del_now(std::string_view key) {
  TOVIK_TRY(blob::check_key(key));
  const std::string stored = ns_key(settings_.ns, key);
  std::lock_guard lock(mu_);
  return objects_.erase(stored) > 0;
}

BlobListPage MemoryBlob::list_now(std::string_view prefix, const std::optional<std::string>& cursor,
                                  std::uint32_t limit) {
  const std::string stored_prefix = ns_key(settings_.ns, prefix);
  const std::uint32_t effective = blob::effective_list_limit(limit);
  BlobListPage page;
  std::lock_guard lock(mu_);
  auto it = objects_.lower_bound(stored_prefix);
  // Resuming uses upper_bound, which skips the cursor's own key and works even if that key has
  // since been deleted. A cursor sorting before the prefix is ignored: starting there could meet a
  // foreign key first and end the listing at once.
  if (cursor && *cursor >= stored_prefix) it = objects_.upper_bound(*cursor);
  for (; it != objects_.end() && page.items.size() < effective; ++it) {
    // Keys sharing a prefix are adjacent in the map, so the first mismatch ends the range.
    if (it->first.compare(0, stored_prefix.size(), stored_prefix) != 0) break;
    page.items.push_back(info_of(strip_ns(settings_.ns, it->first), it->second));
    // A full page carries a cursor even when nothing follows. With two matches and a limit of 2,
    // the next call returns no items and no cursor.
    if (page.items.size() == effective) page.cursor = it->first;
  }
  return page;
}

asio::awaitable<Status> MemoryBlob::put(std::string key, Bytes body, PutOptions options) {
  co_return put_now(key, std::move(body), std::move(options));
}

asio::awaitable<Result<std::optional<Bytes>>> MemoryBlob::get(std::string key) { co_return get_now(key); }

asio::awaitable<Result<std::optional<BlobInfo>>> MemoryBlob::head(std::string key) { co_return head_now(key); }

asio::awaitable<Result<bool>> MemoryBlob::del(std::string key) { co_return del_now(key); }

asio::awaitable<Result<BlobListPage>> MemoryBlob::list(std::string prefix, std::optional<std::string> cursor,
                                                       std::uint32_t limit) {
  co_return list_now(prefix, cursor, limit);
}

asio::awaitable<Result<std::string>> MemoryBlob::presign_upload(std::string key, Duration expiry,
                                                                std::uint64_t max_bytes) {
  co_return blob::presign_upload_common(settings_, key, expiry, max_bytes, clock_->wall_now());
}

asio::awaitable<Result<std::string>> MemoryBlob::presign_download(std::string key, Duration expiry) {
  co_return blob::presign_download_common(settings_, key, expiry, clock_->wall_now());
}

asio::awaitable<Result<bool>> MemoryBlob::verify_presign(std::string method, std::string key, std::int64_t expires_epoch,
                                                         std::uint64_t max_bytes, std::string sig) {
  co_return blob::verify_presigned_url(settings_, method, key, expires_epoch, max_bytes, sig, clock_->wall_now());
}

}  // namespace tovik
