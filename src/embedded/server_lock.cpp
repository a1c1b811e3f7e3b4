/*
 * Builds ServerLock objects on the locks of file_lock.hpp; both ways of taking one go through
 * file_in and so contend for the same file. A failure and a lock held elsewhere stay distinct: an
 * error against an empty optional.
 */
#include "embedded/server_lock.hpp"

#include "embedded/file_lock.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

fs::path ServerLock::file_in(const fs::path& dir) { return dir / "server.lock"; }

Result<std::optional<ServerLock>> ServerLock::try_take(const fs::path& dir) {
  auto locked = try_lock_file(file_in(dir));
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) return std::optional<ServerLock>();
  return std::optional<ServerLock>(ServerLock(std::move(**locked)));
}

Result<std::optional<ServerLock>> ServerLock::take_within(const fs::path& dir, std::chrono::milliseconds bound) {
  auto locked = lock_file_within(file_in(dir), bound);
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) return std::optional<ServerLock>();
  return std::optional<ServerLock>(ServerLock(std::move(**locked)));
}

}  // namespace tovik::embedded::detail
