#pragma once

#include <memory>
#include <string>

#include "backend.hpp"
#include "blob/provider.hpp"
#include "pg/pool.hpp"
#include "util/clock.hpp"

namespace tovik {

// The object store on the table tovik_blobs: each object whole (body, description) in one row, each
// operation one statement on a connection taken from the pool for it, so a failed put leaves the
// previous object. Every process on the database sees the same objects; list order, prefix match and
// cursor follow the key column's "C" collation, byte for byte. Every call, a refused one included, is
// measured ("blob" metrics).
//
// Keys and metadata must be valid UTF-8 without U+0000 (text and jsonb columns); others fail with
// Backend "database error" and nothing is stored.
class PostgresBlob final : public BlobProvider, public BackendDescriptor {
 public:
  // Touches no database.
  PostgresBlob(BlobSettings settings, DbPool pool, std::shared_ptr<const Clock> clock = system_clock());

  asio::awaitable<Status> put(std::string key, Bytes body, PutOptions options) override;
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string key) override;
  asio::awaitable<Result<std::optional<BlobInfo>>> head(std::string key) override;
  asio::awaitable<Result<bool>> del(std::string key) override;
  asio::awaitable<Result<BlobListPage>> list(std::string prefix, std::optional<std::string> cursor,
                                             std::uint32_t limit) override;
  asio::awaitable<Result<std::string>> presign_upload(std::string key, Duration expiry, std::uint64_t max_bytes) override;
  asio::awaitable<Result<std::string>> presign_download(std::string key, Duration expiry) override;
  asio::awaitable<Result<bool>> verify_presign(std::string method, std::string key, std::int64_t expires_epoch,
                                               std::uint64_t max_bytes, std::string sig) override;

  std::string_view provider() const noexcept override { return "postgres"; }
  Primitive primitive() const noexcept override { return Primitive::Blob; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "none"; }

 private:
  asio::awaitable<Status> put_op(std::string key, Bytes body, PutOptions options);
  asio::awaitable<Result<std::optional<Bytes>>> get_op(std::string key);
  asio::awaitable<Result<std::optional<BlobInfo>>> head_op(std::string key);
  asio::awaitable<Result<bool>> del_op(std::string key);
  asio::awaitable<Result<BlobListPage>> list_op(std::string pattern, std::optional<std::string> cursor,
                                                std::uint32_t limit);

  // constant after construction
  const BlobSettings settings_;
  const DbPool pool_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace tovik
