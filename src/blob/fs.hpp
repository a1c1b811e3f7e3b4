#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "backend.hpp"
#include "blob/file_ops.hpp"
#include "blob/provider.hpp"
#include "pg/pool.hpp"
#include "util/clock.hpp"

namespace tovik {

// Unreferenced files younger than this stay: a put may still be about to commit a row naming its file,
// and a reader may still hold the name of a file a put has just superseded.
inline constexpr std::chrono::seconds ORPHAN_GRACE{3600};

// The object store with bodies as files under a root directory and one index row per object in the
// table tovik_fs_blobs. A body lives in "xx/<32 hex digits>" under the root (the name a fresh random
// version-4 UUID, xx its first two digits), written through "<name>.tmp" and a rename; the file is
// flushed before the rename, and the directory after it, before the row naming it commits. So a
// committed row never names a file that a crash can lose or leave short. A file is never rewritten;
// superseded and failed writes leave unreferenced files for sweep_orphans.
//
// No link under the root is ever followed: a store directory that is a link is refused as "blob
// filesystem error", and nothing is written or removed through it. A data file that is not a regular
// file (a link, a FIFO, a socket, a device) is refused as "blob filesystem error" by get and by a put
// that supersedes it, and reads as absent to head and list; files are opened without waiting, so a FIFO
// whose other end nobody opens never holds up a call. Directories and files the store creates are its
// owner's only (created 0700 and 0600: no umask can widen that).
//
// A row is served only when its `data_ref` has the store's own form; a row written by anything else
// never makes the store read or remove a file outside its root. A row whose file is missing reads as
// an absent object. get refuses a file whose length is not the row's size rather than return a short
// body.
//
// File failures are Backend "blob filesystem error" (not retryable, the system call's failure as
// source). Every file step runs on the runtime's pool for blocking work; operations are measured
// ("blob" metrics) like PostgresBlob's. Keys and metadata must be valid UTF-8 without U+0000, as in
// PostgresBlob.
class FsBlob final : public BlobProvider, public BackendDescriptor {
 public:
  // Creates `root` and its missing ancestors (blocking, for start-up). The root and the store directories
  // already in it must belong to the process's user and be writable by nobody else, and each directory
  // above the root must belong to that user or root and, when others may write it, have the sticky bit
  // (util/trusted_path.hpp): those above are checked before anything is made, and nothing is tightened.
  // Config "could not create blob root directory: {}" with the system's error text, or "blob root
  // directory {root} ..." naming the path that fails the rule, its owner or mode, and what to do.
  [[nodiscard]] static Result<std::shared_ptr<FsBlob>> open(BlobSettings settings, DbPool pool, std::string root,
                                                            std::shared_ptr<blob::FileOps> ops = blob::system_file_ops(),
                                                            std::shared_ptr<const Clock> clock = system_clock());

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

  std::string_view provider() const noexcept override { return "filesystem"; }
  Primitive primitive() const noexcept override { return Primitive::Blob; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override {
    return "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql";
  }
  // sweep_orphans, its count dropped. Unmeasured.
  asio::awaitable<Status> sweep() override;

  // Removes the files under the root that the store wrote, that no row of tovik_fs_blobs (of any
  // namespace) names and whose modification time is more than ORPHAN_GRACE before the pass's clock
  // reading; returns how many. Only directories named by two lower-case hex digits directly under the
  // root are walked, only regular files named "<32 hex>" or "<32 hex>.tmp" whose first two digits are
  // their directory's are candidates, and no symbolic link is followed: whatever else shares the root
  // stays. A database failure ends the pass before any file is looked at; a root that cannot be opened
  // is an empty store.
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> sweep_orphans();

  const std::string& root() const noexcept { return root_; }

 private:
  FsBlob(BlobSettings settings, DbPool pool, std::string root, std::shared_ptr<blob::FileOps> ops,
         std::shared_ptr<const Clock> clock);

  asio::awaitable<Status> put_op(std::string key, Bytes body, PutOptions options);
  asio::awaitable<Result<std::optional<Bytes>>> get_op(std::string key);
  asio::awaitable<Result<std::optional<BlobInfo>>> head_op(std::string key);
  asio::awaitable<Result<bool>> del_op(std::string key);
  asio::awaitable<Result<BlobListPage>> list_op(std::string pattern, std::optional<std::string> cursor,
                                                std::uint32_t limit);
  std::string path_of(std::string_view data_ref) const;

  // constant after construction
  const BlobSettings settings_;
  const DbPool pool_;
  const std::string root_;
  const std::shared_ptr<blob::FileOps> ops_;
  const std::shared_ptr<const Clock> clock_;
};

namespace blob {
// Whether `data_ref` has the form the store writes: two lower-case hex digits, "/", and 32 lower-case
// hex digits beginning with those two.
bool is_own_data_ref(std::string_view data_ref) noexcept;
// A fresh location: a random version-4 UUID's 32 digits under the directory of its first two.
std::string new_data_ref();
}  // namespace blob

}  // namespace tovik
