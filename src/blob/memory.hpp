#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend.hpp"
#include "blob/provider.hpp"
#include "util/clock.hpp"

namespace tovik {

// The in-process object store: one ordered map behind one mutex held for each whole operation, so every
// operation is atomic and a reader sees a whole old or a whole new object. Bodies are shared, never
// copied, with every get. Keys are kept byte for byte, U+0000 included. Nothing is durable or shared
// with other processes; records no metrics (presigning excepted, as in every store).
class MemoryBlob final : public BlobProvider, public BackendDescriptor {
 public:
  explicit MemoryBlob(BlobSettings settings, std::shared_ptr<const Clock> clock = system_clock());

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

  std::string_view provider() const noexcept override { return "memory"; }
  Primitive primitive() const noexcept override { return Primitive::Blob; }
  bool durable() const noexcept override { return false; }
  std::string_view caveats() const noexcept override { return "in-process, not durable"; }

  // The synchronous bodies of the operations above.
  Status put_now(std::string_view key, Bytes body, PutOptions options);
  Result<std::optional<Bytes>> get_now(std::string_view key);
  Result<std::optional<BlobInfo>> head_now(std::string_view key);
  Result<bool> del_now(std::string_view key);
  BlobListPage list_now(std::string_view prefix, const std::optional<std::string>& cursor, std::uint32_t limit);

 private:
  struct Entry {
    std::string content_type;
    std::string etag;
    WallTime last_modified;
    Bytes body;
    Meta metadata;
  };
  BlobInfo info_of(std::string key, const Entry& e) const;

  // constant after construction
  const BlobSettings settings_;
  const std::shared_ptr<const Clock> clock_;

  // guarded by mu_; std::string orders by unsigned bytes, the listing order
  std::mutex mu_;
  std::map<std::string, Entry> objects_;
};

}  // namespace tovik
