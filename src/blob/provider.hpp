#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace tovik {

// Longest caller key in bytes, before the namespace is added.
inline constexpr std::size_t MAX_BLOB_KEY_BYTES = 1024;
// Largest body; also the largest size cap of a presigned upload.
inline constexpr std::size_t MAX_OBJECT_BYTES = 52'428'800;
inline constexpr std::size_t MAX_CONTENT_TYPE_BYTES = 256;
// Largest sum over the metadata entries of key bytes plus value bytes.
inline constexpr std::size_t MAX_METADATA_BYTES = 2048;
inline constexpr std::uint32_t MAX_LIST_LIMIT = 1000;
// Longest presigned-URL expiry (7 days), itself accepted.
inline constexpr Duration MAX_PRESIGN_EXPIRES = Duration::from_secs(604'800);

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// What every object store is configured with, immutable after construction.
struct BlobSettings {
  std::string ns;
  // Starts every presigned URL, exactly as configured.
  std::string base_url = "/api/files";
  // The HMAC key of presigned URLs; absent when not configured. The empty text counts as not configured.
  std::optional<std::string> signing_secret;
};

// User metadata, ordered by key bytes.
using Meta = std::map<std::string, std::string>;

struct PutOptions {
  // Absent: "application/octet-stream". Present (the empty text included): stored as given.
  std::optional<std::string> content_type;
  Meta metadata;
};

struct BlobInfo {
  // The caller's key (head: exactly as passed; list: the stored key without the namespace).
  std::string key;
  std::string content_type;
  // 64 lower-case hex digits: the SHA-256 of the body.
  std::string etag;
  std::uint64_t size = 0;
  // Whole seconds in memory; the database server's microseconds otherwise.
  WallTime last_modified{};
  Meta metadata;

  friend bool operator==(const BlobInfo&, const BlobInfo&) = default;
};

struct BlobListPage {
  // Ascending byte order of the stored keys.
  std::vector<BlobInfo> items;
  // Present when the store's scan filled the page: the stored key (namespace included) of the last row
  // scanned. Pass it back unchanged for the next page.
  std::optional<std::string> cursor;

  friend bool operator==(const BlobListPage&, const BlobListPage&) = default;
};

// An object store: whole objects under text keys, with metadata, ETags, prefix listings and presigned
// URLs.
//
// Every keyed operation checks the caller's key first (before the namespace is added) and fails with
//   Invalid "blob key must not be empty",
//   Limit   "key is {} bytes; max is 1024" for more than 1024 bytes;
// put then checks the body ("object is {} bytes; max is 52428800"), the content type ("content_type is
// {} bytes; max is 256") and the metadata ("metadata is {} bytes; max is 2048"), all Limit, in that
// order. Nothing is touched before these checks pass. A database-backed store adds Unavailable
// (retryable) and Backend for its database, and the filesystem store Backend "blob filesystem error"
// for its files. A missing object is never an error.
//
// Every operation may run concurrently from any thread. A cancelled operation stops at its next wait;
// what it already did stays done (a put cancelled after its write may leave an unreferenced file that
// the filesystem store's sweep removes).
class BlobProvider {
 public:
  virtual ~BlobProvider() = default;

  // Stores the object, replacing any object under the key whole.
  [[nodiscard]] virtual asio::awaitable<Status> put(std::string key, Bytes body, PutOptions options) = 0;
  // The body, or absent.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) = 0;
  // The description with `key` exactly as passed, or absent.
  [[nodiscard]] virtual asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string key) = 0;
  // Whether an object was removed.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> del(std::string key) = 0;
  // Objects whose stored key begins with the namespaced prefix and sorts after the cursor (compared with
  // stored keys as given), in byte order. Limit 0 means 1, above 1000 means 1000. The prefix is not
  // checked. The filesystem store leaves out rows whose file is missing, so its pages may hold fewer
  // items than the limit and still carry a cursor.
  [[nodiscard]] virtual asio::awaitable<Result<BlobListPage>> list(std::string prefix, std::optional<std::string> cursor,
                                                                   std::uint32_t limit) = 0;

  // The three below are the same in every store (blob/presign.hpp): they touch no object, and a URL
  // issued by one store verifies in any other with the same secret.

  // "{base_url}?key={}&expires={}&max_bytes={}&sig={}" for a PUT of at most `max_bytes` bytes. After the
  // key checks: Limit "presign max_bytes exceeds the 50 MiB object cap"; Config "blob signing secret is
  // not configured (set blob.signing_secret in tovik.toml)"; Invalid "presign expires must be positive";
  // Limit "presign expires exceeds the 7-day maximum"; Invalid "presign_upload max_bytes must be
  // positive (0 admits only empty bodies)".
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> presign_upload(std::string key, Duration expiry,
                                                                            std::uint64_t max_bytes) = 0;
  // The same for a GET, max_bytes 0, without the size checks.
  [[nodiscard]] virtual asio::awaitable<Result<std::string>> presign_download(std::string key, Duration expiry) = 0;
  // Whether the query values of a presigned URL are genuine and unexpired. Config (no secret) and
  // Invalid "presign method must be GET or PUT, got {}" are the only errors; every tampered value and
  // an expired URL give false.
  [[nodiscard]] virtual asio::awaitable<Result<bool>> verify_presign(std::string method, std::string key,
                                                                     std::int64_t expires_epoch,
                                                                     std::uint64_t max_bytes, std::string sig) = 0;
};

}  // namespace tovik
